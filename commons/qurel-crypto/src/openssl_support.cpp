#include "openssl_support.hpp"

namespace qurel::crypto::detail {

// Function-local statics: initialised once, thread-safe; the fetched objects are immutable
// and may be shared by any number of contexts on any thread.
const EVP_CIPHER* aes_128_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

const EVP_MD* shake128_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_MAC* siphash_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  return mac;
}

}  // namespace qurel::crypto::detail
