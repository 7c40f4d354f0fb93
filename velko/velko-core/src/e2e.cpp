#include <velko/core/base64.hpp>
#include <velko/core/e2e.hpp>
#include <velko/core/text.hpp>

#include <qurel/result/assert.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

namespace velko::core {

namespace detail::e2e {

constexpr std::uint8_t kMagic[4] = {'V', 'L', 'E', '1'};

static_assert(E2eCipher::kKeyBytes == crypto_secretbox_KEYBYTES);
static_assert(E2eCipher::kNonceBytes == crypto_secretbox_NONCEBYTES);
static_assert(E2eCipher::kTagBytes == crypto_secretbox_MACBYTES);

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] { QUREL_ASSERT(sodium_init() >= 0, "libsodium initialises before the first seal"); });
}

Error invalid(std::string text) { return Error::invalid(std::move(text)); }

}  // namespace detail::e2e

E2eCipher::E2eCipher(std::span<const std::uint8_t, kKeyBytes> key) {
  detail::e2e::sodium_ready();
  std::copy(key.begin(), key.end(), key_.begin());
}

E2eCipher::~E2eCipher() { sodium_memzero(key_.data(), key_.size()); }

Result<E2eCipher> E2eCipher::from_base64(std::string_view text) {
  auto key = base64::decode(trim_unicode(text));
  if (!key) {
    return std::unexpected(detail::e2e::invalid(fmt::format("e2e_key must be standard base64: {}", key.error().to_string())));
  }
  if (key->size() != kKeyBytes) {
    const std::size_t got = key->size();
    sodium_memzero(key->data(), key->size());
    return std::unexpected(
        detail::e2e::invalid(fmt::format("e2e_key must decode to exactly {} bytes (got {})", kKeyBytes, got)));
  }
  E2eCipher cipher(std::span<const std::uint8_t, kKeyBytes>(key->data(), kKeyBytes));
  sodium_memzero(key->data(), key->size());
  return cipher;
}

std::string E2eCipher::generate_key_base64() {
  detail::e2e::sodium_ready();
  std::array<std::uint8_t, kKeyBytes> key;
  randombytes_buf(key.data(), key.size());
  std::string text = base64::encode(key);
  sodium_memzero(key.data(), key.size());
  return text;
}

Result<std::vector<std::uint8_t>> E2eCipher::seal(std::string_view topic, std::span<const std::uint8_t> payload) const {
  Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return seal_with_nonce(topic, payload, nonce);
}

Result<std::vector<std::uint8_t>> E2eCipher::seal_with_nonce(std::string_view topic,
                                                             std::span<const std::uint8_t> payload,
                                                             std::span<const std::uint8_t, kNonceBytes> nonce) const {
  if (topic.size() > kMaxTopicBytes) return std::unexpected(detail::e2e::invalid("e2e topic is longer than 65535 bytes"));
  // One allocation, filled by appends (no zeroing pass): the plaintext goes at offset 44 and is
  // encrypted in place, the combined box writing its tag at 28 and its ciphertext exactly over
  // the plaintext.
  const std::size_t plaintext = 2 + topic.size() + payload.size();
  std::vector<std::uint8_t> envelope;
  envelope.reserve(kHeaderBytes + plaintext);
  envelope.insert(envelope.end(), std::begin(detail::e2e::kMagic), std::end(detail::e2e::kMagic));
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  envelope.resize(kHeaderBytes);  // the tag's place
  envelope.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
  envelope.push_back(static_cast<std::uint8_t>(topic.size()));
  envelope.insert(envelope.end(), topic.begin(), topic.end());
  envelope.insert(envelope.end(), payload.begin(), payload.end());
  std::uint8_t* box = envelope.data() + 4 + kNonceBytes;
  if (crypto_secretbox_easy(box, box + kTagBytes, plaintext, nonce.data(), key_.data()) != 0) {
    return std::unexpected(detail::e2e::invalid("e2e encryption failed: the secret box refused the message"));
  }
  return envelope;
}

Result<std::vector<std::uint8_t>> E2eCipher::open(std::string_view topic,
                                                  std::span<const std::uint8_t> envelope) const {
  if (envelope.size() < kMinEnvelopeBytes) return std::unexpected(detail::e2e::invalid("e2e envelope is truncated"));
  if (!std::equal(std::begin(detail::e2e::kMagic), std::end(detail::e2e::kMagic), envelope.begin())) {
    return std::unexpected(detail::e2e::invalid("e2e envelope magic/version mismatch"));
  }
  const std::uint8_t* nonce = envelope.data() + 4;
  const std::uint8_t* tag = nonce + kNonceBytes;
  // One buffer: the ciphertext copied in, opened in place, then the topic moved out of its front.
  std::vector<std::uint8_t> plaintext(envelope.begin() + kHeaderBytes, envelope.end());
  if (crypto_secretbox_open_detached(plaintext.data(), plaintext.data(), tag, plaintext.size(), nonce,
                                     key_.data()) != 0) {
    return std::unexpected(detail::e2e::invalid("e2e authentication failed"));
  }
  // An authenticated plaintext holds at least its two length bytes.
  const std::size_t declared = (std::size_t{plaintext[0]} << 8) | plaintext[1];
  if (plaintext.size() - 2 < declared) {
    return std::unexpected(detail::e2e::invalid("e2e authenticated topic is truncated"));
  }
  if (declared != topic.size() || !std::equal(topic.begin(), topic.end(), plaintext.begin() + 2)) {
    return std::unexpected(detail::e2e::invalid("e2e ciphertext was published on the wrong topic"));
  }
  plaintext.erase(plaintext.begin(), plaintext.begin() + 2 + static_cast<std::ptrdiff_t>(declared));
  return plaintext;
}

}  // namespace velko::core
