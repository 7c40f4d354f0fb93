// Reading one recorded point cloud in the PCD file format: a small, strict reader of its own for
// the uncompressed forms ("ascii", and "binary" with 32-bit float fields only), giving the x, y
// and z of every point in file order. Every irregularity is an error with a fixed text:
// "PCD missing newline", "WIDTH missing", "HEIGHT missing", "POINTS missing", "PCD missing
// POINTS and WIDTH/HEIGHT", "PCD missing DATA", "PCD missing FIELDS/SIZE/TYPE", "PCD header
// field count mismatch", "Unsupported PCD data format: {}", "PCD missing field {}", "PCD field
// {} has count 0", "PCD ASCII truncated", "Only float fields are supported in PCD binary",
// "Only float32 fields are supported in PCD binary", "PCD size overflow", "PCD binary
// truncated: need {}, have {}", and for numbers "invalid unsigned integer", "invalid float",
// "invalid utf-8 sequence at byte {}". Memory stays bounded by the input: a header's point count
// reserves nothing the body cannot fill.
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velko::robot_io {

struct PcdHeader {
  std::vector<std::string> fields;  // as written
  std::vector<std::uint64_t> size;  // bytes per value of each field
  std::vector<char> type;           // the first character of each TYPE token
  std::vector<std::uint64_t> count;  // values per field; 1s when the header has no COUNT
  std::string data;                 // the data format word, lower-cased
  std::uint64_t points = 0;
  std::size_t data_offset = 0;  // just after the newline that ends the DATA line
};

struct FieldLayout {
  std::uint64_t x_offset = 0, y_offset = 0, z_offset = 0;  // bytes into one binary point
  std::uint64_t x_index = 0, y_index = 0, z_index = 0;     // values into one ASCII point
  std::uint64_t point_step = 0;                            // bytes per binary point
  std::vector<std::uint64_t> size;
  std::vector<char> type;
  std::vector<std::uint64_t> count;
};

using PcdPoint = std::array<float, 3>;  // x, y, z

namespace lidar_pcd {

std::expected<PcdHeader, std::string> parse_pcd_header(std::span<const std::byte> bytes);
std::expected<FieldLayout, std::string> build_field_layout(const PcdHeader& header);

}  // namespace lidar_pcd

// The points of a whole file.
std::expected<std::vector<PcdPoint>, std::string> read_pcd_points(std::span<const std::byte> bytes);

}  // namespace velko::robot_io
