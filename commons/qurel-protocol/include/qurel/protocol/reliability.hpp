// Reliability: BestEffort (0) or Reliable (1). Text form "0"/"1" (the "rel" endpoint
// metadata); JSON form "BestEffort"/"Reliable". A text that is neither fails with
// InvalidReliability, carried as the kind of a QError.
// Thread safety: a plain value type.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::protocol {

enum class Reliability : std::uint8_t { BestEffort = 0, Reliable = 1 };

struct InvalidReliability {
  std::string found;
  friend bool operator==(const InvalidReliability&, const InvalidReliability&) = default;
};

// An unsigned 8-bit decimal (one leading "+" allowed) that must be 0 or 1. Anything else,
// the empty text included, is an error whose kind is InvalidReliability.
QResult<Reliability> reliability_from_str(std::string_view text);

// "0" or "1".
std::string_view reliability_to_str(Reliability r);
// "BestEffort" or "Reliable".
std::string_view reliability_name(Reliability r);
std::optional<Reliability> reliability_from_name(std::string_view name);

}  // namespace qurel::protocol

template <>
struct fmt::formatter<qurel::protocol::InvalidReliability> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::InvalidReliability& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "invalid Reliability string, expected `1` or `0` but found {}", e.found);
  }
};

template <>
struct fmt::formatter<qurel::protocol::Reliability> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::Reliability r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::protocol::reliability_name(r), ctx);
  }
};
