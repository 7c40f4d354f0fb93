// shake128: the SHAKE128 extendable-output hash of the concatenation of `parts`, as many
// output bytes as `out` holds (a shorter output is a prefix of a longer one).
// Pure; callable from any thread.
#pragma once

#include <qurel/result/result.hpp>

#include <cstdint>
#include <initializer_list>
#include <span>

namespace qurel::crypto {

// Errors: OpenSSL could not run the hash (out of memory, algorithm unavailable); `out` is
// then unspecified and the caller fails its step.
QResult<void> shake128(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out);

}  // namespace qurel::crypto
