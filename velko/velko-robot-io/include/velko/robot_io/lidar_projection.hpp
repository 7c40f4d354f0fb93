// The lidar sensors a track can name, and the beam table of the one whose beam angles are
// canonical. Configuration spells them "custom", "os1-64", "os1-128" and "vlp-16".
// Thread safety: a plain value type; pure functions.
#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace velko::robot_io
