// A duration as log lines show it: the largest unit in which it is at least 1 (s, ms, µs,
// ns), with the exact fraction and no trailing zeros: "10s", "2.5s", "500ms", "1.5µs",
// "100ns", "0ns". fmt::format("{}", LogDuration{d}) writes the same.
// Thread safety: pure functions.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

namespace qurel::log {

std::string duration_text(std::chrono::nanoseconds duration);

struct LogDuration {
  std::chrono::nanoseconds duration;
};

}  // namespace qurel::log

template <>
struct fmt::formatter<qurel::log::LogDuration> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::log::LogDuration d, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::log::duration_text(d.duration), ctx);
  }
};
