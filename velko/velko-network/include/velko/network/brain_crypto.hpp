// Sealed telemetry: robot telemetry is sealed to one recipient, the telemetry collector, which
// alone holds the matching X25519 private key. The robot keeps no secret for this: each
// envelope is an anonymous sealed box (a fresh ephemeral key pair per envelope) behind a magic.
// Envelope: "VEN1", then libsodium's crypto_box_seal output (the ephemeral public key, 32 bytes;
// the Poly1305 tag, 16 bytes; the XSalsa20 ciphertext, as long as the payload): always 52 bytes
// longer than the payload. The recipient checks the magic and opens the rest with
// crypto_box_seal_open and its key pair.
// The recipient is resolved from VELKO_BRAIN_PUBKEY, or, when that is unset, from the built-in
// key the build was configured with (VELKO_TELEMETRY_RECIPIENT_PUBKEY; none when empty).
// Nothing here logs: callers report whether they seal.
// Thread safety: both functions may be called from any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velko::network::brain_crypto {

using PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view MAGIC = "VEN1";
// The envelope's length beyond the payload's: the magic, the ephemeral key and the tag.
inline constexpr std::size_t OVERHEAD = 52;

// The key telemetry is sealed to, read from VELKO_BRAIN_PUBKEY on every call (no caching):
//  - unset, or not valid UTF-8: the built-in key;
//  - trimmed of Unicode white space; empty, or "off" or "none" in any ASCII case: no key;
//  - otherwise its standard, canonically padded base64, which must decode to 32 bytes.
// Anything invalid (URL-safe text, no padding, another length) gives no key, never the
// built-in one. No key: the caller publishes plain JSON.
std::optional<PublicKey> resolve_seal_pubkey();

// The envelope of `payload` sealed to `recipient`; nothing when libsodium refuses the key (an
// all-zero key, say): the caller then drops that payload rather than sending it in the clear.
std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, 32> recipient,
                                              std::span<const std::uint8_t> payload);

}  // namespace velko::network::brain_crypto
