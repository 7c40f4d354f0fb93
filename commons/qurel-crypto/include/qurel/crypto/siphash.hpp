// siphash13: SipHash-1-3 (one compression round, three finalisation rounds) with a zero key,
// its 64-bit result as a number (the 8 output bytes read least significant first). Not a
// secret-keyed MAC here: a well-mixed, platform-independent hash that two nodes computing it
// over the same bytes agree on (link tie-breaks, link identifiers).
// Pure; callable from any thread.
#pragma once

#include <qurel/result/result.hpp>

#include <cstdint>
#include <span>

namespace qurel::crypto {

// Errors: OpenSSL could not run the MAC (out of memory, algorithm unavailable); no outside
// input causes one.
QResult<std::uint64_t> siphash13(std::span<const std::uint8_t> data);

}  // namespace qurel::crypto
