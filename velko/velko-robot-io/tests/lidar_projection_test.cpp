#include <velko/robot_io/lidar_projection.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace lidar_projection_test {
namespace {

using namespace velko::robot_io;
using lidar_projection::pack_range_image;
using lidar_projection::project_to_range_image;
using lidar_projection::range_image_mask;
using lidar_projection::RangeImage;

// A 9 × 3 image over ±45° of azimuth and ±0.1 rad of elevation, 1 cm per unit.
LidarPcdSettings small() {
  LidarPcdSettings s;
  s.width = 9;
  s.height = 3;
  s.azimuth_max = std::atan2(1.0F, 1.0F);
  s.azimuth_min = -s.azimuth_max;
  s.elevation_min = -0.1F;
  s.elevation_max = 0.1F;
  s.range_scale = 0.01F;
  return s;
}

std::size_t cell(const LidarPcdSettings& s, std::size_t row, std::size_t column) { return row * s.width + column; }

TEST(LidarProjection, GoldenCells) {
  const LidarPcdSettings s = small();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<PcdPoint> points = {
      {1.0F, 1.0F, 0.0F},     // exactly the largest azimuth: the last column, middle row
      {1.0F, 1.001F, 0.0F},   // just beyond it: skipped
      {2.0F, 0.0F, 0.0F},     // straight ahead, 200 units
      {1.0F, 0.0F, 0.0F},     // the same cell nearer: 100 wins
      {nan, 0.0F, 0.0F},      // not a number: skipped
      {0.0F, 0.0F, 0.0F},     // the origin: skipped
      {1.0F, 0.0F, 0.5F},     // above the elevation span: skipped
  };
  const RangeImage image = project_to_range_image(points, s);
  EXPECT_EQ(image.valid[cell(s, 1, 8)], 1);
  EXPECT_EQ(image.values[cell(s, 1, 8)], 141U);  // √2 m at 1 cm
  EXPECT_EQ(image.valid[cell(s, 1, 4)], 1);
  EXPECT_EQ(image.values[cell(s, 1, 4)], 100U);
  std::size_t returns = 0;
  for (auto v : image.valid) returns += v;
  EXPECT_EQ(returns, 2U);
  EXPECT_EQ(image.values[0], 0xFFFFFFFFU);  // untouched cells keep their initial value
}

TEST(LidarProjection, RangeSteps) {
  LidarPcdSettings s = small();
  s.range_bias = 1.0F;
  struct Case {
    float range;
    bool valid;
    std::uint32_t value;
    RangeEncoding encoding;
  };
  const Case cases[] = {
      {1.005F, false, 0, RangeEncoding::Rgb24},  // half a step past the bias: no return
      {1.015F, true, 1, RangeEncoding::Rgb24},
      {1.0e6F, true, 0xFFFFFFU, RangeEncoding::Rgb24},  // held to the encoding's largest value
      {1.0e6F, true, 0xFFFFU, RangeEncoding::Mono16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    s.encoding = c.encoding;
    const PcdPoint point = {c.range, 0.0F, 0.0F};
    const RangeImage image = project_to_range_image(std::span(&point, 1), s);
    EXPECT_EQ(image.valid[cell(s, 1, 4)], c.valid ? 1 : 0);
    if (c.valid) {
      EXPECT_EQ(image.values[cell(s, 1, 4)], c.value);
    }
  }
}

TEST(LidarProjection, BeamTableRowsAndTheirMargin) {
  LidarPcdSettings s = small();
  s.height = 16;
  s.beam_altitudes = SensorPreset(SensorPreset::Vlp16).altitudes();
  ASSERT_TRUE(s.beam_altitudes);
  ASSERT_FALSE(lidar_projection::check_settings(s));
  const auto at_elevation = [](float e) { return PcdPoint{std::cos(e), 0.0F, std::sin(e)}; };
  const std::vector<PcdPoint> points = {at_elevation(-0.2627F), at_elevation(-0.2630F), at_elevation(0.0F)};
  const RangeImage image = project_to_range_image(points, s);
  EXPECT_EQ(image.valid[cell(s, 0, 4)], 1);  // within the table's margin: the lowest row
  std::size_t returns = 0;
  for (auto v : image.valid) returns += v;
  EXPECT_EQ(returns, 2U);  // −0.2630 rad is outside it
  // 0 rad lies halfway between rows 7 and 8 (−1° and +1°): the lower row wins the tie or is
  // nearer by rounding; either way exactly one of the two.
  EXPECT_EQ(image.valid[cell(s, 7, 4)] + image.valid[cell(s, 8, 4)], 1);
}

TEST(LidarProjection, PackingAndMask) {
  RangeImage image(3, 1);
  image.values = {0, 0x123456, 0xABCD};
  image.valid = {0, 1, 1};
  EXPECT_EQ(pack_range_image(image, RangeEncoding::Rgb24),
            (std::vector<std::byte>{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0x12}, std::byte{0x34},
                                    std::byte{0x56}, std::byte{0x00}, std::byte{0xAB}, std::byte{0xCD}}));
  EXPECT_EQ(pack_range_image(image, RangeEncoding::Mono16),
            (std::vector<std::byte>{std::byte{0}, std::byte{0}, std::byte{0x56}, std::byte{0x34}, std::byte{0xCD},
                                    std::byte{0xAB}}));
  // A first cell without a return: the mask starts with a valid run of 0; the runs add up.
  const auto mask = range_image_mask(image);
  ASSERT_EQ(mask.size(), 12U);
  const auto run = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | std::to_integer<std::uint32_t>(mask[4 * i + k]);
    return v;
  };
  EXPECT_EQ(run(0), 0U);  // no valid cell first
  EXPECT_EQ(run(1), 1U);  // then one invalid cell
  EXPECT_EQ(run(2), 2U);  // then two valid ones: 0 + 1 + 2 cells in all
  EXPECT_EQ(RangeEncoding::for_bits(16), RangeEncoding::Mono16);
  EXPECT_EQ(RangeEncoding::for_bits(24).name(), "rgb24-packed");
}

TEST(LidarProjection, SettingsAreCheckedInOrder) {
  struct Case {
    void (*change)(LidarPcdSettings&);
    const char* error;
  };
  const Case cases[] = {
      {[](LidarPcdSettings& s) { s.range_scale = 0; }, "range_scale must be > 0"},
      {[](LidarPcdSettings& s) { s.azimuth_max = s.azimuth_min; }, "Invalid azimuth range: min >= max"},
      {[](LidarPcdSettings& s) { s.beam_altitudes = std::vector<float>{0.0F, 0.1F}; },
       "Beam altitude table length (2) must match image height (3)"},
      {[](LidarPcdSettings& s) { s.elevation_max = s.elevation_min; }, "Invalid elevation span"},
      {[](LidarPcdSettings& s) { s.beam_altitudes = std::vector<float>{0.1F, 0.1F, 0.1F}; }, "Invalid elevation span"},
  };
  for (const Case& c : cases) {
    LidarPcdSettings s = small();
    c.change(s);
    EXPECT_EQ(lidar_projection::check_settings(s), c.error);
  }
}

}  // namespace
}  // namespace lidar_projection_test
