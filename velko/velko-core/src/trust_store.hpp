// The roots that every TLS client of this library trusts, in one OpenSSL store shared by the
// cloud client's requests and the router probes: the base bundle, read once per process at the
// first use (the file SSL_CERT_FILE names when it is set, as the stack's TLS and QUIC links
// read it; else the bundle and directory libcurl was built with), and the certificates that
// set_trust_roots adds. Verification against it is never relaxed.
// Thread safety: every member may be called from any thread (OpenSSL locks the store).
#pragma once

#include <openssl/x509.h>

#include <mutex>

namespace velko::core::detail {

class TrustStore {
 public:
  // The process's store; never destroyed, since requests may run while the process exits.
  static TrustStore& get();

  // The store, with the base bundle loaded on the first call.
  X509_STORE* loaded();
  // Adds a root (a certificate added twice is no failure).
  void add(X509* cert);

 private:
  TrustStore();

  X509_STORE* const store_;
  std::once_flag base_loaded_;
};

}  // namespace velko::core::detail
