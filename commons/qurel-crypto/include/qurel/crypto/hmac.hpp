// hmac::sign: HMAC (RFC 2104) over SHA3-256, block 136 bytes: the keyed digest with which a
// peer proves that it knows a password without sending it.
// Pure; callable from any thread. The key is not kept.
#pragma once

#include <qurel/result/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel::crypto::hmac {

inline constexpr std::size_t digest_size = 32;
using Digest = std::array<std::uint8_t, digest_size>;

// Any key length works: a key longer than the block is hashed first, as the standard says.
// Errors: OpenSSL could not run the MAC (out of memory, algorithm unavailable); the caller
// fails its step.
QResult<Digest> sign(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace qurel::crypto::hmac
