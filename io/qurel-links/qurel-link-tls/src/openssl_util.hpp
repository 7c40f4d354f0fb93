// OpenSSL ownership and error texts for the TLS sources.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace qurel::links::detail {

struct OpensslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

template <class T>
using Owned = std::unique_ptr<T, OpensslFree>;

// Initialises OpenSSL once per process, and has the runtime's pools stop before OpenSSL's
// exit-time clean-up, whichever was started first: a thread's OpenSSL state (error queue,
// random generator) is freed when the thread ends, but only until that clean-up has run.
// Called before anything that makes OpenSSL work on the pools' threads.
void init_openssl();

// The reasons queued on this thread, joined with ": ", oldest first; the queue is emptied.
// `fallback` when nothing was queued.
inline std::string take_openssl_error(std::string fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += ": ";
    text += reason != nullptr ? reason : "unknown OpenSSL error";
  }
  return text.empty() ? fallback : text;
}

}  // namespace qurel::links::detail
