#include <qurel/protocol/congestion_control.hpp>
#include <qurel/protocol/parse_integer.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/protocol/priority_range.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/resolution.hpp>

#include <array>
#include <cstddef>

namespace qurel::protocol {

QResult<Priority> priority_try_from(std::uint8_t value) {
  if (value >= kPriorityCount) {
    return std::unexpected(
        QERR("invalid priority {}, expected a value from 0 (Control) to 7 (Background)", static_cast<unsigned>(value)));
  }
  return static_cast<Priority>(value);
}

std::string_view priority_name(Priority p) {
  static constexpr std::array<std::string_view, kPriorityCount> kNames = {
      "Control", "RealTime", "InteractiveHigh", "InteractiveLow", "DataHigh", "Data", "DataLow", "Background"};
  return kNames[static_cast<std::size_t>(p) % kPriorityCount];
}

std::optional<Priority> priority_from_name(std::string_view name) {
  for (Priority p : kAllPriorities) {
    if (priority_name(p) == name) {
      return p;
    }
  }
  return std::nullopt;
}

QResult<PriorityRange> PriorityRange::make(Priority start, Priority end) {
  if (start > end) {
    return std::unexpected(QERR("Invalid priority range {}-{}: the start is above the end",
                                static_cast<unsigned>(start), static_cast<unsigned>(end)));
  }
  return PriorityRange(start, end);
}

QResult<PriorityRange> PriorityRange::from_str(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(QERR("Invalid priority range `{}`: expected two priorities joined by '-'", text));
  }
  const auto read = [&](std::string_view part) -> QResult<Priority> {
    const QResult<std::uint64_t> n = parse_integer(part, {.max = kPriorityCount - 1});
    if (!n) {
      return std::unexpected(QERR("Invalid priority range `{}`: `{}` is not a priority from 0 to 7", text, part));
    }
    return static_cast<Priority>(*n);
  };
  const Priority start = QTRY(read(text.substr(0, dash)));
  const Priority end = QTRY(read(text.substr(dash + 1)));
  if (start > end) {
    return std::unexpected(QERR("Invalid priority range `{}`: the start is above the end", text));
  }
  return PriorityRange(start, end);
}

QResult<Reliability> reliability_from_str(std::string_view text) {
  const QResult<std::uint64_t> n = parse_integer(text, {.max = 1});
  if (!n) {
    return std::unexpected(QError::of(InvalidReliability{std::string(text)}));
  }
  return *n == 1 ? Reliability::Reliable : Reliability::BestEffort;
}

std::string_view reliability_to_str(Reliability r) { return r == Reliability::Reliable ? "1" : "0"; }

std::string_view reliability_name(Reliability r) {
  return r == Reliability::Reliable ? "Reliable" : "BestEffort";
}

std::optional<Reliability> reliability_from_name(std::string_view name) {
  if (name == "BestEffort") {
    return Reliability::BestEffort;
  }
  if (name == "Reliable") {
    return Reliability::Reliable;
  }
  return std::nullopt;
}

std::string_view congestion_control_name(CongestionControl cc) {
  static constexpr std::array<std::string_view, 3> kNames = {"Drop", "Block", "BlockFirst"};
  return kNames[static_cast<std::size_t>(cc) % kNames.size()];
}

std::string_view bits_to_str(Bits b) {
  static constexpr std::array<std::string_view, 4> kNames = {"8bit", "16bit", "32bit", "64bit"};
  return kNames[static_cast<std::size_t>(b) & 0x03];
}

std::string_view bits_debug_name(Bits b) {
  static constexpr std::array<std::string_view, 4> kNames = {"U8", "U16", "U32", "U64"};
  return kNames[static_cast<std::size_t>(b) & 0x03];
}

QResult<Bits> bits_from_str(std::string_view text) {
  for (Bits b : {Bits::U8, Bits::U16, Bits::U32, Bits::U64}) {
    if (text == bits_to_str(b)) {
      return b;
    }
  }
  return std::unexpected(QERR("unknown variant `{}`, expected one of `8bit`, `16bit`, `32bit`, `64bit`", text));
}

std::uint32_t bits_mask(Bits b) {
  static constexpr std::array<std::uint32_t, 4> kMasks = {0x7F, 0x3FFF, 0x0FFF'FFFF, 0xFFFF'FFFF};
  return kMasks[static_cast<std::size_t>(b) & 0x03];
}

}  // namespace qurel::protocol
