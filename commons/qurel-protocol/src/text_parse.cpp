#include "text_parse.hpp"

namespace qurel::protocol::detail {

std::optional<std::uint8_t> parse_u8_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFF) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint8_t>(value);
}

std::string_view hex_digits() { return "0123456789abcdef"; }

}  // namespace qurel::protocol::detail
