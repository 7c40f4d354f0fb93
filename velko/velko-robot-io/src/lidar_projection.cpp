#include <velko/robot_io/lidar_projection.hpp>

#include <qurel/config/numbers.hpp>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velko::robot_io {

std::optional<std::vector<float>> SensorPreset::altitudes() const {
  if (value_ != Vlp16) return std::nullopt;
  std::vector<float> table(16);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = -0.2618F + 0.5236F * (static_cast<float>(i) / 15.0F);
  return table;
}

namespace lidar_projection {

namespace {

// Rounded to the nearest integer, halves away from zero, as a cell index.
std::int64_t nearest(float v) { return static_cast<std::int64_t>(std::round(v)); }

}  // namespace

RangeImage::RangeImage(std::uint32_t w, std::uint32_t h)
    : width(w), height(h), values(std::size_t{w} * h, 0xFFFFFFFFU), valid(std::size_t{w} * h, 0) {}

std::optional<std::string> check_settings(const LidarPcdSettings& s) {
  if (!(s.range_scale > 0)) return "range_scale must be > 0";
  if (!(s.azimuth_max - s.azimuth_min > 0)) return "Invalid azimuth range: min >= max";
  if (s.beam_altitudes && s.beam_altitudes->size() != s.height) {
    return fmt::format("Beam altitude table length ({}) must match image height ({})", s.beam_altitudes->size(), s.height);
  }
  const float span = s.beam_altitudes && !s.beam_altitudes->empty() ? s.beam_altitudes->back() - s.beam_altitudes->front()
                                                                    : s.elevation_max - s.elevation_min;
  if (!(span > 0)) return "Invalid elevation span";
  return std::nullopt;
}

RangeImage project_to_range_image(std::span<const PcdPoint> points, const LidarPcdSettings& s) {
  RangeImage image(s.width, s.height);
  const float azimuth_span = s.azimuth_max - s.azimuth_min;
  const std::uint32_t limit = s.encoding.max_value();
  for (const PcdPoint& p : points) {
    const float x = p[0], y = p[1], z = p[2];
    const float r = std::sqrt(x * x + y * y + z * z);
    if (!(r > 0.0001F)) continue;  // also not a number
    const float a = std::atan2(y, x);
    const float e = std::asin(z / r);
    const float u = (a - s.azimuth_min) / azimuth_span;
    if (!(u >= 0.0F && u <= 1.0F)) continue;
    std::int64_t row = 0;
    if (s.beam_altitudes && !s.beam_altitudes->empty()) {
      const auto& table = *s.beam_altitudes;
      if (!(e >= table.front() - 0.001F && e <= table.back() + 0.001F)) continue;
      float best = std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < table.size(); ++i) {
        const float d = std::fabs(table[i] - e);
        if (d < best) {  // on a tie the lower row stays
          best = d;
          row = static_cast<std::int64_t>(i);
        }
      }
    } else {
      const float v = (e - s.elevation_min) / (s.elevation_max - s.elevation_min);
      if (!(v >= 0.0F && v <= 1.0F)) continue;
      row = nearest(v * static_cast<float>(s.height == 0 ? 0 : s.height - 1));
    }
    if (row < 0 || row >= static_cast<std::int64_t>(s.height)) continue;
    const float q = std::floor((r - s.range_bias) / s.range_scale);
    if (!(q > 0.0F)) continue;
    const std::uint32_t value = std::min(qurel::config::saturating_cast<std::uint32_t>(static_cast<double>(q)), limit);
    const std::int64_t column = nearest(u * static_cast<float>(s.width == 0 ? 0 : s.width - 1));
    if (column < 0 || column >= static_cast<std::int64_t>(s.width)) continue;
    const std::size_t cell = static_cast<std::size_t>(row) * s.width + static_cast<std::size_t>(column);
    if (image.valid[cell] != 0) {
      image.values[cell] = std::min(image.values[cell], value);
    } else {
      image.values[cell] = value;
      image.valid[cell] = 1;
    }
  }
  return image;
}

std::vector<std::byte> pack_range_image(const RangeImage& image, RangeEncoding encoding) {
  const std::size_t bpp = encoding.bytes_per_pixel();
  std::vector<std::byte> out(image.values.size() * bpp, std::byte{0});
  for (std::size_t i = 0; i < image.values.size(); ++i) {
    if (image.valid[i] == 0) continue;
    const std::uint32_t v = image.values[i];
    std::byte* px = out.data() + i * bpp;
    if (encoding == RangeEncoding::Rgb24) {
      px[0] = static_cast<std::byte>((v >> 16) & 0xFF);
      px[1] = static_cast<std::byte>((v >> 8) & 0xFF);
      px[2] = static_cast<std::byte>(v & 0xFF);
    } else {
      px[0] = static_cast<std::byte>(v & 0xFF);
      px[1] = static_cast<std::byte>((v >> 8) & 0xFF);
    }
  }
  return out;
}

std::vector<std::byte> range_image_mask(const RangeImage& image) { return media_types::encode_mask_runs(image.valid); }

}  // namespace lidar_projection

}  // namespace velko::robot_io
