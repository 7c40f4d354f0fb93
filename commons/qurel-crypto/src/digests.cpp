#include <qurel/crypto/hmac.hpp>
#include <qurel/crypto/shake128.hpp>

#include "openssl_support.hpp"

#include <openssl/params.h>

namespace qurel::crypto {

QResult<void> shake128(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
  const EVP_MD* md = detail::shake128_md();
  detail::Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (md == nullptr || ctx == nullptr) return std::unexpected(detail::openssl_error("SHAKE128 unavailable"));
  if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) return std::unexpected(detail::openssl_error("SHAKE128 failed"));
  for (const auto part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) {
      return std::unexpected(detail::openssl_error("SHAKE128 failed"));
    }
  }
  if (EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
    return std::unexpected(detail::openssl_error("SHAKE128 failed"));
  }
  return {};
}

namespace hmac {

QResult<Digest> sign(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  EVP_MAC* mac = detail::hmac_mac();
  if (mac == nullptr) return std::unexpected(detail::openssl_error("HMAC unavailable"));
  detail::Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac));
  if (ctx == nullptr) return std::unexpected(detail::openssl_error("HMAC unavailable"));

  char digest_name[] = "SHA3-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key means "keep the previous key" to EVP_MAC_init; an empty key must still be a key.
  static constexpr std::uint8_t kNoKeyBytes = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kNoKeyBytes : key.data();

  Digest digest{};
  std::size_t length = 0;
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), digest.data(), &length, digest.size()) != 1 || length != digest.size()) {
    return std::unexpected(detail::openssl_error("HMAC-SHA3-256 failed"));
  }
  return digest;
}

}  // namespace hmac
}  // namespace qurel::crypto
