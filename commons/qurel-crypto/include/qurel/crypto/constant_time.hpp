// equal_constant_time: compares two byte strings without letting the time taken depend on
// where they first differ, for checking a received proof against the expected one. Only the
// lengths, which are not secret, are compared in the ordinary way.
// Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace qurel::crypto {

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace qurel::crypto
