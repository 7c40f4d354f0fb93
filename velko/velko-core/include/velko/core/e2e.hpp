// E2eCipher: end-to-end encryption between a robot and its operators, past the relays. It holds
// one 32-byte key and seals a payload into the envelope "VLE1" ‖ nonce (24) ‖ secret box (16-byte
// tag, then the ciphertext of: topic length (u16, big-endian) ‖ topic ‖ payload), so that the
// payload is bound to the key expression it travels on: a relay can neither read it nor move it
// to another key. The box is libsodium's secret box (XSalsa20-Poly1305, combined form).
// Every error is Error::Invalid ("invalid argument: e2e …"); a failed seal or open yields no
// bytes. The key is wiped when a cipher is destroyed, and never logged or formatted.
// Thread safety: an immutable value; any number of threads may seal and open with one cipher.
#pragma once

#include <velko/core/error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::core {

class E2eCipher {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 24;
  static constexpr std::size_t kTagBytes = 16;
  // Magic, nonce and tag: where the ciphertext starts.
  static constexpr std::size_t kHeaderBytes = 4 + kNonceBytes + kTagBytes;
  // The shortest envelope: an empty topic and an empty payload.
  static constexpr std::size_t kMinEnvelopeBytes = kHeaderBytes + 2;
  static constexpr std::size_t kMaxTopicBytes = 65535;

  using Nonce = std::array<std::uint8_t, kNonceBytes>;

  explicit E2eCipher(std::span<const std::uint8_t, kKeyBytes> key);
  E2eCipher(const E2eCipher&) = default;
  E2eCipher& operator=(const E2eCipher&) = default;
  ~E2eCipher();

  // The cipher of a key in standard base64 (white space around it is trimmed). Errors:
  // "e2e_key must be standard base64: {decoder's text}", "e2e_key must decode to exactly 32
  // bytes (got {n})".
  static Result<E2eCipher> from_base64(std::string_view text);
  // A new random key in standard base64 (44 characters).
  static std::string generate_key_base64();

  // The envelope of `payload` for `topic`, with a fresh random nonce. Errors: "e2e topic is
  // longer than 65535 bytes"; "e2e encryption failed: …".
  Result<std::vector<std::uint8_t>> seal(std::string_view topic, std::span<const std::uint8_t> payload) const;
  // The same with the given nonce (a nonce must never be used twice with one key).
  Result<std::vector<std::uint8_t>> seal_with_nonce(std::string_view topic, std::span<const std::uint8_t> payload,
                                                    std::span<const std::uint8_t, kNonceBytes> nonce) const;

  // The payload of an envelope sealed for exactly `topic`. Errors, checked in this order: "e2e
  // envelope is truncated" (45 bytes or fewer), "e2e envelope magic/version mismatch", "e2e
  // authentication failed" (another key, a changed byte, a foreign nonce), "e2e authenticated
  // topic is truncated", "e2e ciphertext was published on the wrong topic".
  Result<std::vector<std::uint8_t>> open(std::string_view topic, std::span<const std::uint8_t> envelope) const;

 private:
  std::array<std::uint8_t, kKeyBytes> key_;
};

}  // namespace velko::core
