// Priority: the eight message priorities, 0 Control (most urgent) to 7 Background. Data (5)
// is the default. As JSON and in displays a priority is its name ("RealTime").
// Thread safety: a plain value type.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qurel::protocol {

enum class Priority : std::uint8_t {
  Control = 0,
  RealTime = 1,
  InteractiveHigh = 2,
  InteractiveLow = 3,
  DataHigh = 4,
  Data = 5,
  DataLow = 6,
  Background = 7,
};

inline constexpr Priority kDefaultPriority = Priority::Data;
inline constexpr std::size_t kPriorityCount = 8;
inline constexpr std::array<Priority, kPriorityCount> kAllPriorities = {
    Priority::Control,  Priority::RealTime, Priority::InteractiveHigh, Priority::InteractiveLow,
    Priority::DataHigh, Priority::Data,     Priority::DataLow,         Priority::Background};

// Error for a value above 7: "invalid priority {}, expected a value from 0 (Control) to 7
// (Background)".
QResult<Priority> priority_try_from(std::uint8_t value);

std::string_view priority_name(Priority p);
// The priority whose name is `name` exactly ("DataHigh"); nothing otherwise.
std::optional<Priority> priority_from_name(std::string_view name);

}  // namespace qurel::protocol

template <>
struct fmt::formatter<qurel::protocol::Priority> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::Priority p, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::protocol::priority_name(p), ctx);
  }
};
