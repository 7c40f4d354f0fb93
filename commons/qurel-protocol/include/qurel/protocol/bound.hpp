// Bound: which side of a node a face lies on: North (0, toward the rest of the system) or
// South (1, attached below). Display "north"/"south", debug "North"/"South". A byte other
// than 0 or 1 fails with InvalidBoundError, carried as the kind of a QError.
// Thread safety: a plain value type.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace qurel::protocol {

enum class Bound : std::uint8_t { North = 0, South = 1 };

struct InvalidBoundError {
  friend bool operator==(InvalidBoundError, InvalidBoundError) = default;
};

QResult<Bound> bound_try_from(std::uint8_t value);

// "north" or "south".
std::string_view bound_to_str(Bound b);
// "North" or "South".
std::string_view bound_debug_name(Bound b);

}  // namespace qurel::protocol

template <>
struct fmt::formatter<qurel::protocol::InvalidBoundError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::InvalidBoundError, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        "a u8-encoded bound should either be 0 (for 'north') or 1 (for 'south')", ctx);
  }
};

template <>
struct fmt::formatter<qurel::protocol::Bound> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::Bound b, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::protocol::bound_to_str(b), ctx);
  }
};
