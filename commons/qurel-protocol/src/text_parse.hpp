// Small text readers shared by the value types' from_str functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qurel::protocol::detail {

// An unsigned 8-bit decimal with one optional leading "+" ("+1", "001" are 1); nothing on
// an empty text, a non-digit or a value above 255.
std::optional<std::uint8_t> parse_u8_decimal(std::string_view text);

// The sixteen lower-case hex digits, indexed by value.
std::string_view hex_digits();

}  // namespace qurel::protocol::detail
