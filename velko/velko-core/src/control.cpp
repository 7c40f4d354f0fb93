#include <velko/core/control.hpp>

#include <qurel/api/sample.hpp>

#include <array>

namespace velko::core::control {

bool is_control_key(std::string_view key) {
  // The first four segments are all the rule reads.
  std::array<std::string_view, 4> segments;
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < segments.size()) {
    const std::size_t slash = key.find('/', start);
    segments[count++] = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return count == segments.size() && segments[0] == "velko" && segments[3] == "control";
}

bool is_stale_control_sample(const qurel::Sample& sample, std::uint64_t now_us) {
  if (!sample.timestamp) return false;
  const std::uint64_t stamped_us = sample.timestamp->time.to_unix_us();
  if (now_us <= stamped_us || now_us - stamped_us <= kMaxControlAgeUs) return false;
  return is_control_key(sample.key_expr.as_str());
}

}  // namespace velko::core::control
