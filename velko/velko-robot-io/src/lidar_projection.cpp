#include <velko/robot_io/lidar_projection.hpp>

namespace velko::robot_io {

std::optional<std::vector<float>> SensorPreset::altitudes() const {
  if (value_ != Vlp16) return std::nullopt;
  std::vector<float> table(16);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = -0.2618F + 0.5236F * (static_cast<float>(i) / 15.0F);
  return table;
}

}  // namespace velko::robot_io
