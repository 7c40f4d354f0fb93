#include <velko/robot_io/lidar_pcd.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace lidar_pcd_test {
namespace {

using velko::robot_io::PcdPoint;
using velko::robot_io::read_pcd_points;

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string header(const std::string& data, const std::string& points = "POINTS 2", const std::string& extra = "") {
  return "# .PCD v0.7\nVERSION 0.7\n\nFIELDS x y z" + extra + "\n" + points + "\n" + data + "\n";
}

std::string binary_points(const std::vector<std::vector<float>>& points) {
  std::string out;
  for (const auto& p : points) {
    for (float v : p) {
      const auto bits = std::bit_cast<std::uint32_t>(v);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
  }
  return out;
}

TEST(PcdReader, ReadsBothFormsInFileOrder) {
  const std::vector<PcdPoint> two = {{1.5F, -2.0F, 3.0F}, {4.0F, 5.0F, 6.25F}};
  struct Case {
    const char* name;
    std::string file;
    std::vector<PcdPoint> expected;
  };
  const Case cases[] = {
      {"ascii, one point per line", header("DATA ascii") + "1.5 -2 3\n4 5 6.25\n", two},
      {"ascii on one line", header("DATA ascii") + "1.5 -2 3 4 5 +6.25", two},
      {"binary, mixed-case DATA", header("data Binary") + binary_points({{1.5F, -2.0F, 3.0F}, {4.0F, 5.0F, 6.25F}}) + "extra",
       two},
      {"ascii with an unsigned field", header("DATA ascii", "POINTS 2", " intensity") + "1.5 -2 3 7\n4 5 6.25 9\n", two},
      {"no points", header("DATA binary", "POINTS 0"), {}},
      {"width times height", header("DATA ascii", "WIDTH 1\nHEIGHT 2") + "1.5 -2 3 4 5 6.25", two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its SIZE and TYPE lines ahead of the point count.
    std::string file = c.file;
    const bool intensity = file.find("intensity") != std::string::npos;
    file.insert(file.find("POINTS") != std::string::npos ? file.find("POINTS") : file.find("WIDTH"),
                intensity ? "SIZE 4 4 4 4\nTYPE F F F U\n" : "SIZE 4 4 4\nTYPE F F F\n");
    auto points = read_pcd_points(bytes(file));
    ASSERT_TRUE(points) << points.error();
    EXPECT_EQ(*points, c.expected);
  }
}

TEST(PcdReader, PointsComeFromPointsBeforeWidthAndHeight) {
  const std::string fields = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n";
  const std::string body = binary_points(std::vector<std::vector<float>>(15, {1, 2, 3}));
  auto ten = read_pcd_points(bytes(fields + "POINTS 10\nWIDTH 5\nHEIGHT 3\nDATA binary\n" + body));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->size(), 10U);
  auto fifteen = read_pcd_points(bytes(fields + "WIDTH 5\nHEIGHT 3\nDATA binary\n" + body));
  ASSERT_TRUE(fifteen);
  EXPECT_EQ(fifteen->size(), 15U);
  auto counted = read_pcd_points(bytes("FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nPOINTS 1\nDATA ascii\n1 2 3"));
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, (std::vector<PcdPoint>{{1, 2, 3}}));
  // A field of several values moves the coordinates after it.
  auto wide = read_pcd_points(bytes("FIELDS n x y z\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 2 1 1 1\nPOINTS 1\nDATA ascii\n9 9 1 2 3"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, (std::vector<PcdPoint>{{1, 2, 3}}));
}

TEST(PcdReader, RefusesWithItsFixedTexts) {
  const std::string f = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n";
  struct Case {
    std::string file;
    std::string error;
  };
  const Case cases[] = {
      {f + "POINTS 1\nDATA ascii", "PCD missing newline"},
      {"", "PCD missing newline"},
      {f + "POINTS\nDATA ascii\n", "POINTS missing"},
      {f + "WIDTH\nDATA ascii\n", "WIDTH missing"},
      {f + "WIDTH 2\nHEIGHT\nDATA ascii\n", "HEIGHT missing"},
      {f + "WIDTH 2\nDATA ascii\n", "PCD missing POINTS and WIDTH/HEIGHT"},
      {f + "POINTS 1\n", "PCD missing DATA"},
      {"SIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n", "PCD missing FIELDS/SIZE/TYPE"},
      {"FIELDS x y z\nSIZE 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n", "PCD header field count mismatch"},
      {f + "POINTS 1\nDATA binary_compressed\n", "Unsupported PCD data format: binary_compressed"},
      {"FIELDS X Y Z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n1 2 3", "PCD missing field x"},
      {"FIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 1\nDATA ascii\n1 2", "PCD missing field z"},
      {"FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 0 1\nPOINTS 1\nDATA binary\n12345678", "PCD field y has count 0"},
      {f + "POINTS 2\nDATA ascii\n1 2 3 4 5", "PCD ASCII truncated"},
      {f + "POINTS 1\nDATA ascii\n1 2 x", "invalid float"},
      {f + "POINTS 1\nDATA ascii\n1 2 \xff", "invalid utf-8 sequence at byte 4"},
      {"FIELDS x y z\nSIZE 4 four 4\nTYPE F F F\nPOINTS 1\nDATA ascii\n", "invalid unsigned integer"},
      {f + "POINTS -1\nDATA ascii\n", "invalid unsigned integer"},
      {"FIELDS x y z i\nSIZE 4 4 4 4\nTYPE F F F U\nPOINTS 1\nDATA binary\n" + std::string(16, '\0'),
       "Only float fields are supported in PCD binary"},
      {"FIELDS x y z\nSIZE 4 8 4\nTYPE F F F\nPOINTS 1\nDATA binary\n" + std::string(16, '\0'),
       "Only float32 fields are supported in PCD binary"},
      {f + "POINTS 2\nDATA binary\n" + std::string(23, '\0'), "PCD binary truncated: need 24, have 23"},
      {f + "POINTS 18446744073709551615\nDATA binary\n", "PCD size overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto points = read_pcd_points(bytes(c.file));
    ASSERT_FALSE(points);
    EXPECT_EQ(points.error(), c.error);
  }
}

TEST(PcdReader, HeaderKeepsWhatTheLayoutNeeds) {
  const std::string file = "FIELDS x rgb y z\nSIZE 4 4 4 4\nTYPE F U F F\nPOINTS 3\nDATA ascii\n";
  auto header = velko::robot_io::lidar_pcd::parse_pcd_header(bytes(file));
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->data_offset, file.size());
  EXPECT_EQ(header->count, (std::vector<std::uint64_t>{1, 1, 1, 1}));
  EXPECT_EQ(header->type, (std::vector<char>{'F', 'U', 'F', 'F'}));
  auto layout = velko::robot_io::lidar_pcd::build_field_layout(*header);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->point_step, 16U);
  EXPECT_EQ(layout->y_offset, 8U);
  EXPECT_EQ(layout->z_index, 3U);
}

}  // namespace
}  // namespace lidar_pcd_test
