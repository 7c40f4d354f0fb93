#include "plaintext/plain_text.hpp"

#include <cstring>

namespace qurel::links::quic::detail {

int NoOpEncryptionKeys::encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx*,
                                const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t*,
                                std::size_t, const std::uint8_t*, std::size_t) {
  // ngtcp2 encrypts in place: source and destination may be the same.
  std::memmove(dest, plaintext, plaintextlen);
  std::memset(dest + plaintextlen, 0, aead->max_overhead);
  return 0;
}

int NoOpEncryptionKeys::decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx*,
                                const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t*,
                                std::size_t, const std::uint8_t*, std::size_t) {
  if (ciphertextlen < aead->max_overhead) return NGTCP2_ERR_DECRYPT;
  std::memmove(dest, ciphertext, ciphertextlen - aead->max_overhead);
  return 0;
}

int NoOpEncryptionKeys::hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx*,
                                const std::uint8_t*) {
  std::memset(dest, 0, NGTCP2_HP_MASKLEN);
  return 0;
}

void SkipServerVerification::install(gnutls_session_t session) {
  gnutls_session_set_verify_function(session, [](gnutls_session_t) { return 0; });
}

ngtcp2_callbacks PlainTextSession::wrap(ngtcp2_callbacks inner) {
  inner.encrypt = NoOpEncryptionKeys::encrypt;
  inner.decrypt = NoOpEncryptionKeys::decrypt;
  inner.hp_mask = NoOpEncryptionKeys::hp_mask;
  return inner;
}

ngtcp2_callbacks PlainTextClientConfig::wrap(ngtcp2_callbacks inner) {
  inner = PlainTextSession::wrap(inner);
  inner.recv_retry = [](ngtcp2_conn*, const ngtcp2_pkt_hd*, void*) { return NGTCP2_ERR_CALLBACK_FAILURE; };
  return inner;
}

ngtcp2_callbacks PlainTextServerConfig::wrap(ngtcp2_callbacks inner) { return PlainTextSession::wrap(inner); }

}  // namespace qurel::links::quic::detail
