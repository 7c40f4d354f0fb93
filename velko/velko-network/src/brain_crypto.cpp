#include <velko/network/brain_crypto.hpp>
#include <velko/network/internal/brain_crypto.hpp>

#include "telemetry_recipient_key.hpp"

#include <velko/core/base64.hpp>
#include <velko/core/env.hpp>
#include <velko/core/text.hpp>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace velko::network::brain_crypto {

static_assert(crypto_box_PUBLICKEYBYTES == std::tuple_size_v<PublicKey>);
static_assert(OVERHEAD == MAGIC.size() + crypto_box_SEALBYTES);

std::optional<PublicKey> resolve_seal_pubkey(std::optional<std::string_view> variable, std::string_view builtin) {
  std::string_view text = builtin;
  if (variable) {
    text = core::trim_unicode(*variable);
    if (text.empty() || core::equals_ignoring_ascii_case(text, "off") || core::equals_ignoring_ascii_case(text, "none")) {
      return std::nullopt;
    }
  }
  const auto bytes = core::base64::decode(text);
  if (!bytes || bytes->size() != PublicKey().size()) return std::nullopt;
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<PublicKey> resolve_seal_pubkey() {
  const std::optional<std::string> variable = core::env_text("VELKO_BRAIN_PUBKEY");
  return resolve_seal_pubkey(variable ? std::optional<std::string_view>(*variable) : std::nullopt,
                             detail::kBuiltinRecipientKey);
}

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, 32> recipient,
                                              std::span<const std::uint8_t> payload) {
  // Idempotent and thread-safe; it fails only without a usable random source.
  if (sodium_init() < 0) return std::nullopt;
  unsigned char key[crypto_box_PUBLICKEYBYTES];
  std::memcpy(key, recipient.data(), sizeof key);
  std::vector<std::uint8_t> envelope(OVERHEAD + payload.size());
  std::memcpy(envelope.data(), MAGIC.data(), MAGIC.size());
  // libsodium reads no byte of an empty message, but is still handed a valid pointer.
  static const unsigned char kNothing = 0;
  const unsigned char* message = payload.empty() ? &kNothing : payload.data();
  const int rc = crypto_box_seal(envelope.data() + MAGIC.size(), message, payload.size(), key);
  sodium_memzero(key, sizeof key);
  if (rc != 0) return std::nullopt;
  return envelope;
}

}  // namespace velko::network::brain_crypto
