// Fuzz target for recorded point clouds: any bytes give points or an error. Oracles besides the
// sanitizers: a read that succeeds gives no more points than the input could describe (a point
// needs at least six bytes of ASCII or twelve of binary), so memory stays bounded by the input.
#include "fuzz_check.hpp"

#include <velko/robot_io/lidar_pcd.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = std::as_bytes(std::span(data, size));
  const auto points = velko::robot_io::read_pcd_points(in);
  if (points) {
    const auto header = velko::robot_io::lidar_pcd::parse_pcd_header(in);
    qurel::fuzz::check(header.has_value(), "a readable file has a readable header");
    qurel::fuzz::check(points->size() == header->points, "one point per point of the header");
    qurel::fuzz::check(points->size() <= size, "points are bounded by the input");
  }
  return 0;
}
