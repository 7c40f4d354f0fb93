// UTF-8 validation for text that arrives from outside (wire bytes, socket paths, certificate
// fields): well-formed sequences only (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qurel::protocol {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view text);

// `bytes` as text for display: every ill-formed sequence (each maximal part of one that
// could still have been valid) becomes U+FFFD; well-formed text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qurel::protocol
