// QUIC without packet protection, the carrier of reliable UDP. The TLS 1.3 handshake runs as
// usual through GnuTLS and ngtcp2's crypto helper (keys are derived and updated, and never
// used); only packet protection goes: NoOpEncryptionKeys copy payloads and headers through.
//
// INSECURE by design: nothing is encrypted or authenticated, and the client accepts any
// server certificate (SkipServerVerification). The server still proves possession of its
// certificate's key: GnuTLS checks the TLS 1.3 CertificateVerify signature against it.
//
// The wire is this system's own: ngtcp2 requires an AEAD overhead and always samples 16 bytes
// for header protection, so every packet carries a 16-byte zero tag and the padding the
// sample needs; packets are neither encrypted nor header-protected. Only peers of this
// system interoperate in this mode (protected QUIC interoperates normally). A Retry packet is
// refused: its integrity tag cannot be checked without protection, and our listeners never
// send one.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace qurel::links::quic::detail {

// Packet and header "protection" that protects nothing.
struct NoOpEncryptionKeys {
  // Copies the payload and appends `aead->max_overhead` zero bytes as the tag.
  static int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
  // Copies the payload without its tag, which is not checked.
  static int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen);
  // A zero mask: headers travel as written.
  static int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
                     const std::uint8_t* sample);
};

// The client's certificate check of the unprotected variant: every chain, name and date.
struct SkipServerVerification {
  static void install(gnutls_session_t session);
};

// A connection's callbacks with NoOpEncryptionKeys in place of packet protection.
struct PlainTextSession {
  static ngtcp2_callbacks wrap(ngtcp2_callbacks inner);
};

struct PlainTextClientConfig {
  // `inner`, wrapped, refusing Retry packets.
  static ngtcp2_callbacks wrap(ngtcp2_callbacks inner);
};

struct PlainTextServerConfig {
  static ngtcp2_callbacks wrap(ngtcp2_callbacks inner);
};

}  // namespace qurel::links::quic::detail
