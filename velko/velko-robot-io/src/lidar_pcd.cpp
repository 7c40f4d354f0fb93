#include <velko/robot_io/lidar_pcd.hpp>

#include <velko/core/text.hpp>

#include <qurel/protocol/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace velko::robot_io {

namespace detail::lidar_pcd {

using Failure = std::unexpected<std::string>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// One leading "+" is accepted, as the standard parse does.
std::string_view unsigned_digits(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  return t;
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view t) {
  t = unsigned_digits(t);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return Failure("invalid unsigned integer");
  return v;
}

std::optional<float> parse_float(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  float v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::expected<std::vector<std::uint64_t>, std::string> parse_unsigned_list(const std::vector<std::string_view>& values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (const auto t : values) {
    auto v = parse_unsigned(t);
    if (!v) return Failure(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

float le_float(const std::byte* p) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  return std::bit_cast<float>(bits);
}

std::expected<std::vector<PcdPoint>, std::string> read_ascii(std::span<const std::byte> body, const PcdHeader& header,
                                                             const FieldLayout& layout) {
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (auto bad = qurel::protocol::first_invalid_utf8(raw)) return Failure(fmt::format("invalid utf-8 sequence at byte {}", *bad));
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  std::uint64_t per_point = 0;
  for (const auto c : layout.count) {
    if (!add(per_point, c, per_point)) return Failure("PCD size overflow");
  }
  std::vector<PcdPoint> points;
  // A value takes at least two bytes (a digit and a separator): reserve no more than the body
  // can hold, whatever the header claims.
  points.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header.points, text.size() / 2 / std::max<std::uint64_t>(per_point, 1))));
  std::size_t at = 0;
  const auto next_token = [&]() -> std::optional<std::string_view> {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size()) return std::nullopt;
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    return text.substr(start, at - start);
  };
  for (std::uint64_t p = 0; p < header.points; ++p) {
    PcdPoint point{};
    for (std::uint64_t v = 0; v < per_point; ++v) {
      const auto token = next_token();
      if (!token) return Failure("PCD ASCII truncated");
      const auto value = parse_float(*token);
      if (!value) return Failure("invalid float");
      if (v == layout.x_index) point[0] = *value;
      if (v == layout.y_index) point[1] = *value;
      if (v == layout.z_index) point[2] = *value;
    }
    points.push_back(point);
  }
  return points;
}

std::expected<std::vector<PcdPoint>, std::string> read_binary(std::span<const std::byte> body, const PcdHeader& header,
                                                              const FieldLayout& layout) {
  if (std::ranges::any_of(layout.type, [](char t) { return t != 'F'; })) return Failure("Only float fields are supported in PCD binary");
  if (std::ranges::any_of(layout.size, [](std::uint64_t s) { return s != 4; })) {
    return Failure("Only float32 fields are supported in PCD binary");
  }
  std::uint64_t needed = 0;
  if (!mul(header.points, layout.point_step, needed)) return Failure("PCD size overflow");
  if (body.size() < needed) return Failure(fmt::format("PCD binary truncated: need {}, have {}", needed, body.size()));
  std::vector<PcdPoint> points;
  points.reserve(static_cast<std::size_t>(header.points));  // the body holds them all
  for (std::uint64_t i = 0; i < header.points; ++i) {
    const std::byte* point = body.data() + i * layout.point_step;
    points.push_back({le_float(point + layout.x_offset), le_float(point + layout.y_offset), le_float(point + layout.z_offset)});
  }
  return points;
}

}  // namespace detail::lidar_pcd

using namespace detail::lidar_pcd;

std::expected<PcdHeader, std::string> lidar_pcd::parse_pcd_header(std::span<const std::byte> bytes) {
  const std::string_view file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  PcdHeader header;
  bool have_fields = false, have_size = false, have_type = false, have_count = false, have_data = false;
  std::optional<std::uint64_t> points, width, height;
  std::size_t at = 0;
  while (true) {
    const std::size_t newline = file.find('\n', at);
    if (newline == std::string_view::npos) return Failure("PCD missing newline");
    const std::string decoded = qurel::protocol::utf8_lossy(file.substr(at, newline - at));
    const std::string_view line = trim(decoded);
    at = newline + 1;
    bool ends_header = false;
    if (!line.empty() && !line.starts_with('#')) {
      ends_header = core::ascii_lower(line).starts_with("data");
      const auto words = tokens(line);
      const std::string keyword = core::ascii_lower(words.front());
      const std::vector<std::string_view> values(words.begin() + 1, words.end());
      const auto first = [&](const char* missing) -> std::expected<std::uint64_t, std::string> {
        if (values.empty()) return Failure(missing);
        return parse_unsigned(values.front());
      };
      if (keyword == "fields") {
        header.fields.assign(values.begin(), values.end());
        have_fields = true;
      } else if (keyword == "size") {
        auto list = parse_unsigned_list(values);
        if (!list) return Failure(std::move(list.error()));
        header.size = std::move(*list);
        have_size = true;
      } else if (keyword == "type") {
        header.type.clear();
        for (const auto t : values) header.type.push_back(t.front());
        have_type = true;
      } else if (keyword == "count") {
        auto list = parse_unsigned_list(values);
        if (!list) return Failure(std::move(list.error()));
        header.count = std::move(*list);
        have_count = true;
      } else if (keyword == "width" || keyword == "height" || keyword == "points") {
        const char* missing = keyword == "width" ? "WIDTH missing" : keyword == "height" ? "HEIGHT missing" : "POINTS missing";
        auto value = first(missing);
        if (!value) return Failure(std::move(value.error()));
        (keyword == "width" ? width : keyword == "height" ? height : points) = *value;
      } else if (keyword == "data") {
        header.data = values.empty() ? std::string() : core::ascii_lower(values.front());
        have_data = true;
      }
    }
    if (ends_header) {
      header.data_offset = at;
      break;
    }
    if (newline + 1 == file.size()) break;  // the file ends without a DATA line
  }
  if (points) {
    header.points = *points;
  } else if (width && height) {
    if (!mul(*width, *height, header.points)) header.points = std::numeric_limits<std::uint64_t>::max();
  } else {
    return Failure("PCD missing POINTS and WIDTH/HEIGHT");
  }
  if (!have_data) return Failure("PCD missing DATA");
  if (!have_fields || !have_size || !have_type || header.fields.empty() || header.size.empty() || header.type.empty()) {
    return Failure("PCD missing FIELDS/SIZE/TYPE");
  }
  if (!have_count) header.count.assign(header.fields.size(), 1);
  const std::size_t n = header.fields.size();
  if (header.size.size() != n || header.type.size() != n || header.count.size() != n) {
    return Failure("PCD header field count mismatch");
  }
  if (header.data != "ascii" && header.data != "binary") return Failure(fmt::format("Unsupported PCD data format: {}", header.data));
  return header;
}

std::expected<FieldLayout, std::string> lidar_pcd::build_field_layout(const PcdHeader& header) {
  FieldLayout layout;
  layout.size = header.size;
  layout.type = header.type;
  layout.count = header.count;
  std::vector<std::uint64_t> offsets, indexes;
  std::uint64_t offset = 0, index = 0;
  for (std::size_t i = 0; i < header.fields.size(); ++i) {
    offsets.push_back(offset);
    indexes.push_back(index);
    std::uint64_t bytes = 0;
    if (!mul(header.size[i], header.count[i], bytes) || !add(offset, bytes, offset) || !add(index, header.count[i], index)) {
      return Failure("PCD size overflow");
    }
  }
  layout.point_step = offset;
  const auto place = [&](std::string_view name, std::uint64_t& at, std::uint64_t& value_index) -> std::optional<std::string> {
    const auto found = std::ranges::find(header.fields, name);
    if (found == header.fields.end()) return fmt::format("PCD missing field {}", name);
    const auto i = static_cast<std::size_t>(found - header.fields.begin());
    // A coordinate without a value would be read from its neighbour's bytes, or past the point.
    if (header.count[i] == 0) return fmt::format("PCD field {} has count 0", name);
    at = offsets[i];
    value_index = indexes[i];
    return std::nullopt;
  };
  if (auto e = place("x", layout.x_offset, layout.x_index)) return Failure(std::move(*e));
  if (auto e = place("y", layout.y_offset, layout.y_index)) return Failure(std::move(*e));
  if (auto e = place("z", layout.z_offset, layout.z_index)) return Failure(std::move(*e));
  return layout;
}

std::expected<std::vector<PcdPoint>, std::string> read_pcd_points(std::span<const std::byte> bytes) {
  auto header = lidar_pcd::parse_pcd_header(bytes);
  if (!header) return Failure(std::move(header.error()));
  auto layout = lidar_pcd::build_field_layout(*header);
  if (!layout) return Failure(std::move(layout.error()));
  const auto body = bytes.subspan(header->data_offset);
  return header->data == "ascii" ? read_ascii(body, *header, *layout) : read_binary(body, *header, *layout);
}

}  // namespace velko::robot_io
