#include <velko/media_types/frame_format.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace frame_format_test {
namespace {

using velko::media_types::FrameFormat;
using velko::media_types::PlaneLayout;

// The name in mixed case (every other letter a capital) with blanks around it.
std::string scrambled(std::string_view name) {
  std::string out = " \t";
  bool upper = true;
  for (char c : name) {
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = !upper;
  }
  return out + "\u00A0 ";
}

TEST(FrameFormatParse, EveryAcceptedNameInAnyCaseWithBlanksAround) {
  struct Case {
    FrameFormat format;
    std::vector<std::string_view> names;
  };
  const Case cases[] = {
      {FrameFormat::NV12, {"nv12"}},
      {FrameFormat::NV21, {"nv21"}},
      {FrameFormat::I420, {"i420", "yu12", "yuv420p"}},
      {FrameFormat::YUY2, {"yuy2", "yuyv"}},
      {FrameFormat::UYVY, {"uyvy"}},
      {FrameFormat::BGRA, {"bgra"}},
      {FrameFormat::RGBA, {"rgba"}},
      {FrameFormat::BGRx, {"bgrx"}},
      {FrameFormat::RGBx, {"rgbx"}},
      {FrameFormat::RGB, {"rgb", "rgb888i"}},
      {FrameFormat::BGR, {"bgr", "bgr888i"}},
      {FrameFormat::GRAY8, {"gray8", "grey8", "mono8", "grey", "y800", "8uc1"}},
      {FrameFormat::GRAY16LE, {"gray16", "grey16", "mono16", "16uc1", "gray16le", "gray16_le"}},
      {FrameFormat::MJPEG, {"mjpeg", "mjpg", "jpeg", "image/jpeg"}},
      {FrameFormat::H264, {"h264", "h.264", "avc", "video/h264"}},
      {FrameFormat::H265, {"h265", "h.265", "hevc", "video/h265"}},
  };
  for (const auto& c : cases) {
    for (std::string_view name : c.names) {
      for (const std::string& text : {std::string(name), scrambled(name)}) {
        SCOPED_TRACE(text);
        auto parsed = FrameFormat::parse(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, c.format);
      }
    }
  }
  EXPECT_EQ(FrameFormat::parse("GRAY16_LE"), FrameFormat(FrameFormat::GRAY16LE));
}

TEST(FrameFormatParse, RefusesOtherNamesQuotingTheCallersText) {
  for (const char* text : {"gray", "rgb8", "bgr8", "", " Gray ", "nv 12"}) {
    SCOPED_TRACE(text);
    auto parsed = FrameFormat::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), fmt::format("unsupported frame format '{}'; expected NV12, NV21, I420, YUY2, UYVY, BGRA, "
                                          "RGBA, BGRx, RGBx, RGB, BGR, GRAY8, GRAY16_LE, MJPEG, H.264, or H.265",
                                          text));
  }
}

TEST(FrameFormatNames, CanonicalForGStreamerAndTheVariantNameForDebug) {
  const FrameFormat gray16 = FrameFormat::GRAY16LE;
  EXPECT_EQ(gray16.canonical_name(), "GRAY16_LE");
  EXPECT_EQ(fmt::format("{}", gray16), "GRAY16LE");
  EXPECT_EQ(FrameFormat(FrameFormat::BGRx).canonical_name(), "BGRx");
}

PlaneLayout plane(std::size_t offset, std::size_t row_bytes, std::size_t rows, std::size_t element_bytes = 1) {
  return {.offset = offset, .stride = row_bytes, .row_bytes = row_bytes, .rows = rows, .element_bytes = element_bytes};
}

TEST(FrameFormatTightLayout, PlanesSizesAndRefusals) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    FrameFormat format;
    std::uint32_t width, height;
    std::vector<PlaneLayout> planes;  // empty with total 0: no layout
    std::size_t total;
    std::string error;  // empty: no refusal
  };
  const Case cases[] = {
      {"NV12 640x480", FrameFormat::NV12, 640, 480, {plane(0, 640, 480), plane(307200, 640, 240, 2)}, 460800, ""},
      {"I420 4x2", FrameFormat::I420, 4, 2, {plane(0, 4, 2), plane(8, 2, 1), plane(10, 2, 1)}, 12, ""},
      {"YUY2 odd height", FrameFormat::YUY2, 640, 481, {plane(0, 1280, 481)}, 615680, ""},
      {"YUY2 odd width", FrameFormat::YUY2, 641, 480, {}, 0, "YUY2 raw frames require an even width, got 641x480"},
      {"NV21 odd height", FrameFormat::NV21, 640, 481, {}, 0,
       "NV21 raw frames require even width and height, got 640x481"},
      {"GRAY16LE 1x1", FrameFormat::GRAY16LE, 1, 1, {plane(0, 2, 1, 2)}, 2, ""},
      {"RGB 2x2", FrameFormat::RGB, 2, 2, {plane(0, 6, 2)}, 12, ""},
      {"BGRx 3x1", FrameFormat::BGRx, 3, 1, {plane(0, 12, 1)}, 12, ""},
      {"H264 zero width", FrameFormat::H264, 0, 720, {}, 0, "frame dimensions must be non-zero, got 0x720"},
      {"NV12 zero height before oddness", FrameFormat::NV12, 3, 0, {}, 0, "frame dimensions must be non-zero, got 3x0"},
      {"H264 has no layout", FrameFormat::H264, 1280, 720, {}, 0, ""},
      {"RGBA overflow", FrameFormat::RGBA, kMax, kMax, {}, 0,
       "frame byte size overflows usize for 4294967295x4294967295 RGBA"},
      {"I420 overflow in the running sum", FrameFormat::I420, kMax - 1, kMax - 1, {}, 0,
       "frame byte size overflows usize for 4294967294x4294967294 I420"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = c.format.tight_layout(c.width, c.height);
    if (!c.error.empty()) {
      ASSERT_FALSE(layout);
      EXPECT_EQ(layout.error(), c.error);
      continue;
    }
    ASSERT_TRUE(layout) << layout.error();
    if (c.planes.empty()) {
      EXPECT_EQ(*layout, std::nullopt);
      continue;
    }
    ASSERT_TRUE(*layout);
    EXPECT_EQ((*layout)->planes, c.planes);
    EXPECT_EQ((*layout)->total_size, c.total);
    EXPECT_EQ((*layout)->buffer_extent(), c.total);
    EXPECT_EQ((*layout)->format, c.format);
    EXPECT_EQ((*layout)->width, c.width);
  }
}

TEST(FrameFormatStridedLayout, PaddedRowsMoveThePlanesAndBadStridesAreRefused) {
  const FrameFormat nv12 = FrameFormat::NV12;
  const std::size_t padded[] = {704, 704};
  auto layout = nv12.layout_with_strides(640, 480, padded);
  ASSERT_TRUE(layout && *layout);
  EXPECT_EQ((*layout)->planes[1].offset, 704U * 480);
  EXPECT_EQ((*layout)->planes[1].row_bytes, 640U);
  EXPECT_EQ((*layout)->buffer_extent(), 704U * 720);

  const FrameFormat gray16 = FrameFormat::GRAY16LE;
  const std::size_t too_small[] = {640, 600};
  const std::size_t odd[] = {3};
  const std::size_t even[] = {4};
  const std::size_t one[] = {640};
  EXPECT_FALSE(nv12.layout_with_strides(640, 480, too_small));
  EXPECT_FALSE(gray16.layout_with_strides(1, 1, odd));  // not a whole number of 2-byte elements
  EXPECT_TRUE(gray16.layout_with_strides(1, 1, even));
  EXPECT_FALSE(nv12.layout_with_strides(640, 480, one));
}

}  // namespace
}  // namespace frame_format_test
