// QPrivateKey: an RSA private key (with its precomputed values) and its public half, with
// key generation and blinded PKCS#1 v1.5 decryption. The OpenSSL key behind it is private,
// immutable and wiped when the last copy goes. Nothing here prints or exports the key.
// Generation and blinding draw from OpenSSL's random generator, not from the transport
// manager's ChaCha20 generator; the choice cannot be seen from outside.
// Thread safety: a value; const operations may run on any number of threads at once.
#pragma once

#include <qurel/crypto/public_key.hpp>
#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qurel::crypto {

class QPrivateKey {
 public:
  static constexpr std::size_t min_bits = 512;

  // A fresh key pair with a `bits`-bit modulus and public exponent 65537. Errors: `bits`
  // below 512 or above QPublicKey::max_modulus_bits (peers could not take the key); OpenSSL
  // could not generate. The caller cannot build what needed the key and fails.
  static QResult<QPrivateKey> generate(std::size_t bits);

  // A key from PEM text holding a PKCS#1 RSA private key ("BEGIN RSA PRIVATE KEY"); text
  // before the block is skipped. The text is only read, never copied; wiping it is the
  // caller's. Errors: anything else (another key form, an encrypted key, a damaged block),
  // with OpenSSL's reason; the caller reports the key as unusable.
  static QResult<QPrivateKey> from_pkcs1_pem(std::string_view pem);

  // Valid as long as this key.
  const QPublicKey& public_key() const { return public_; }

  // Blinded RSAES-PKCS1-v1_5 decryption. Errors: a ciphertext that is not as long as the
  // modulus, or whose padding is wrong (it was not made for this key); OpenSSL could not
  // decrypt. The caller fails its step.
  QResult<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> cipher) const;

 private:
  QPrivateKey(std::shared_ptr<const detail::RsaKey> key, QPublicKey public_key);
  static QResult<QPrivateKey> from_rsa_key(std::shared_ptr<const detail::RsaKey> key);

  std::shared_ptr<const detail::RsaKey> key_;
  QPublicKey public_;
};

}  // namespace qurel::crypto
