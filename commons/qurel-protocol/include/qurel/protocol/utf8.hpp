// UTF-8 validation for text read off the wire: well-formed sequences only (no overlong forms,
// no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstdint>
#include <span>

namespace qurel::codec {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace qurel::codec
