// UTF-8 validation for text that arrives from outside (wire bytes, socket paths, certificate
// fields): well-formed sequences only (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qurel::protocol {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// The offset of the first byte of the first ill-formed sequence of `bytes`; nothing when they
// are well-formed text. A sequence cut short by the end is ill-formed.
std::optional<std::size_t> first_invalid_utf8(std::span<const std::uint8_t> bytes);

// `bytes` as text for display: every ill-formed sequence (each maximal part of one that
// could still have been valid) becomes U+FFFD; well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qurel::protocol
