// The projection of a point cloud into a lidar track's range image: the sensors a track can
// name (configuration spells them "custom", "os1-64", "os1-128" and "vlp-16") with the beam
// table of the one whose angles are canonical, the two pixel encodings, the streamer's settings,
// and the pure steps of one frame — projection (one cell per beam row and azimuth column, the
// nearest return wins), packing into pixel bytes, and the validity mask. All arithmetic is in
// single precision. Row 0 is the lowest elevation, column 0 the smallest azimuth; a pixel value
// v stands for ranges from range_bias + v × range_scale up to the next step, and 0 is never a
// return.
// Thread safety: plain value types; pure functions.
#pragma once

#include <velko/media_types/lidar_mask.hpp>
#include <velko/media_types/lidar_sidecar_message.hpp>
#include <velko/robot_io/lidar_pcd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::robot_io {

class SensorPreset {
 public:
  enum Value : std::uint8_t { Custom = 0, Os1_64 = 1, Os1_128 = 2, Vlp16 = 3 };

  constexpr SensorPreset(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): a value of the enumeration
  constexpr operator Value() const { return value_; }     // NOLINT(google-explicit-constructor): switch and compare

  // Beam elevations in radians, ascending, one per image row: only Vlp16 has a table (16 beams
  // from −15° to +15° every 2°, computed in single precision). The Ouster presets' angles come
  // from each sensor's calibration, so they have none.
  std::optional<std::vector<float>> altitudes() const;

 private:
  Value value_;
};

// How range values become pixel bytes: Rgb24 ("rgb24-packed", 3 bytes a pixel, big-endian in
// R, G, B, at most 0xFFFFFF) or Mono16 ("mono16", 2 bytes little-endian, at most 0xFFFF). A
// range bit depth of 16 selects Mono16, any other Rgb24. Debug text: "Rgb24", "Mono16".
class RangeEncoding {
 public:
  enum Value : std::uint8_t { Rgb24 = 0, Mono16 = 1 };

  constexpr RangeEncoding(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): a value of the enumeration
  constexpr operator Value() const { return value_; }      // NOLINT(google-explicit-constructor): switch and compare

  static constexpr RangeEncoding for_bits(std::uint8_t bits) { return bits == 16 ? Mono16 : Rgb24; }
  constexpr std::size_t bytes_per_pixel() const { return value_ == Mono16 ? 2 : 3; }
  constexpr std::uint32_t max_value() const { return value_ == Mono16 ? 0xFFFFU : 0xFFFFFFU; }
  std::string_view name() const { return value_ == Mono16 ? "mono16" : "rgb24-packed"; }
  std::string_view debug_name() const { return value_ == Mono16 ? "Mono16" : "Rgb24"; }

 private:
  Value value_;
};

// What a lidar track's streamer works with; owned by its thread.
struct LidarPcdSettings {
  std::string pcd_dir;
  std::string track;
  std::optional<std::vector<float>> beam_altitudes;  // radians, one per row, ascending
  std::optional<std::string> sensor;                 // published in the calibration
  std::optional<media_types::LidarSidecarChannel> sidecar;
  std::shared_ptr<media_types::LidarMaskQueue> mask_queue;  // may be null
  std::uint32_t width = 2048;
  std::uint32_t height = 64;
  std::uint32_t fps = 10;
  float range_scale = 0.001F;  // metres per pixel unit
  float range_bias = 0.0F;     // metres subtracted first
  float azimuth_min = -3.1415927F;
  float azimuth_max = 3.1415927F;
  float elevation_min = -0.261799F;  // used only without beam_altitudes
  float elevation_max = 0.261799F;
  bool loop_playback = true;
  RangeEncoding encoding = RangeEncoding::Rgb24;
};

namespace lidar_projection {

// width × height cells, row-major: a value (0xFFFFFFFF until a return lands) and a validity flag.
struct RangeImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> values;
  std::vector<std::uint8_t> valid;  // 1: the cell had a return

  RangeImage(std::uint32_t width, std::uint32_t height);
};

// The settings' first unusable value, checked in this order: "range_scale must be > 0",
// "Invalid azimuth range: min >= max", "Beam altitude table length ({}) must match image height
// ({})", "Invalid elevation span".
std::optional<std::string> check_settings(const LidarPcdSettings& settings);

// Every point in file order into a fresh image: points at the origin, outside the azimuth or
// elevation span, not a number, or no further than range_bias + range_scale are skipped; a cell
// hit twice keeps the smaller value. The settings must have passed check_settings.
RangeImage project_to_range_image(std::span<const PcdPoint> points, const LidarPcdSettings& settings);

// The pixel bytes of `image` (zero where no return landed).
std::vector<std::byte> pack_range_image(const RangeImage& image, RangeEncoding encoding);

// The run-length validity mask of `image`.
std::vector<std::byte> range_image_mask(const RangeImage& image);

}  // namespace lidar_projection

}  // namespace velko::robot_io
