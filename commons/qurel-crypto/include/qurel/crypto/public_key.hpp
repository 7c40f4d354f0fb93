// QPublicKey: an RSA public key, modulus n and public exponent e, with PKCS#1 v1.5
// encryption. Keys are equal when n and e are; a default key is the placeholder n = 0, e = 0,
// which encrypts nothing. The OpenSSL key behind it is private and immutable.
// Padding draws from OpenSSL's random generator, not from the transport manager's ChaCha20
// generator; the choice cannot be seen from outside, since a peer can only decrypt.
// Thread safety: a value; const operations may run on any number of threads at once.
#pragma once

#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qurel::crypto {

namespace detail {
struct RsaKey;
}  // namespace detail

class QPublicKey {
 public:
  // Largest modulus a key may have, and the bound below which its exponent must stay.
  static constexpr std::size_t max_modulus_bits = 4096;
  static constexpr std::size_t exponent_bits_below = 33;

  // The placeholder key: n = 0, e = 0.
  QPublicKey();

  // A key from n and e given as little-endian unsigned integers (high zero bytes allowed):
  // the form in which peers exchange keys. Errors, one text per broken rule: a modulus that
  // is even, longer than 4096 bits or not larger than the exponent; an exponent that is
  // even, below 3 or not below 2^33; OpenSSL could not build the key. The caller reports
  // that the peer's key cannot be decoded.
  static QResult<QPublicKey> from_components(std::span<const std::uint8_t> modulus,
                                             std::span<const std::uint8_t> exponent);

  // A key from PEM text holding a PKCS#1 RSA public key ("BEGIN RSA PUBLIC KEY"); text
  // before the block is skipped. Errors: anything else (another key form, a private key,
  // a damaged block), with OpenSSL's reason; the caller reports the key as unusable.
  static QResult<QPublicKey> from_pkcs1_pem(std::string_view pem);
  // Every key of a text of one or more such PEM blocks (a file of known peer keys), in order;
  // text around and between the blocks is skipped. Errors: no block at all; a block that is
  // not a PKCS#1 RSA public key, named by its number from 1 with from_pkcs1_pem's reason.
  static QResult<std::vector<QPublicKey>> list_from_pkcs1_pem(std::string_view pem);

  // n and e, little-endian without high zero bytes; zero is the single byte 0x00.
  // Valid until this key is assigned to or destroyed.
  std::span<const std::uint8_t> modulus() const { return modulus_; }
  std::span<const std::uint8_t> exponent() const { return exponent_; }
  // Bits of n (0 for the placeholder).
  std::size_t modulus_bits() const;

  // RSAES-PKCS1-v1_5 encryption of `plain`; the result is as long as the modulus. Errors:
  // the placeholder key; a plaintext longer than the modulus length minus 11; OpenSSL could
  // not encrypt. The caller fails its step.
  QResult<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plain) const;

  friend bool operator==(const QPublicKey& a, const QPublicKey& b) {
    return a.modulus_ == b.modulus_ && a.exponent_ == b.exponent_;
  }

 private:
  friend class QPrivateKey;
  QPublicKey(std::shared_ptr<const detail::RsaKey> key, std::vector<std::uint8_t> modulus,
             std::vector<std::uint8_t> exponent);
  // The components of an OpenSSL key already built and checked.
  static QResult<QPublicKey> from_rsa_key(std::shared_ptr<const detail::RsaKey> key);

  // Null for the placeholder.
  std::shared_ptr<const detail::RsaKey> key_;
  std::vector<std::uint8_t> modulus_;
  std::vector<std::uint8_t> exponent_;
};

}  // namespace qurel::crypto

template <>
struct std::hash<qurel::crypto::QPublicKey> {
  std::size_t operator()(const qurel::crypto::QPublicKey& key) const noexcept;
};

// Each byte of n, then each byte of e, little-endian order, two lower-case hex digits each:
// n = 0x0301, e = 3 shows as "010303".
template <>
struct fmt::formatter<qurel::crypto::QPublicKey> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::crypto::QPublicKey& key, FormatContext& ctx) const {
    auto out = ctx.out();
    for (const std::uint8_t byte : key.modulus()) out = fmt::format_to(out, "{:02x}", byte);
    for (const std::uint8_t byte : key.exponent()) out = fmt::format_to(out, "{:02x}", byte);
    return out;
  }
};
