// OpenSSL ownership, error texts and the algorithms fetched once per process, for the
// sources of this library only.
#pragma once

#include <qurel/result/error.hpp>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <string_view>

namespace qurel::crypto::detail {

struct OpensslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

template <class T>
using Owned = std::unique_ptr<T, OpensslFree>;

// "{what}: {reasons}", the reasons OpenSSL queued on this thread joined with ": ", oldest
// first; just `what` when none was queued. The queue is emptied either way, so a later
// failure does not report this one's reasons.
inline QError openssl_error(std::string_view what, std::source_location where = std::source_location::current()) {
  std::string text(what);
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : "unknown OpenSSL error";
  }
  return QError(std::move(text), where);
}

// Fetching an algorithm by name costs a lookup on every use; these are fetched on first use
// and kept until exit (nullptr when the providers lack them, reported by the callers).
const EVP_CIPHER* aes_128_gcm();
const EVP_MD* shake128_md();
EVP_MAC* hmac_mac();
EVP_MAC* siphash_mac();

}  // namespace qurel::crypto::detail
