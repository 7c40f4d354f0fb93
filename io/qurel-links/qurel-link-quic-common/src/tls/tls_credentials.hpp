// The GnuTLS side of TlsClientConfig and TlsServerConfig: certificate credentials (roots,
// own chain and key) and the switches a session is set up with.
// Thread safety: immutable once built; GnuTLS allows sessions of many threads to share
// one credentials object.
#pragma once

#include <qurel/links/quic_common/quic_tls.hpp>

#include <gnutls/gnutls.h>

#include <memory>

namespace qurel::links::quic::detail {

class Credentials {
 public:
  // Error: GnuTLS's text.
  static QResult<std::shared_ptr<Credentials>> create();
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  gnutls_certificate_credentials_t get() const { return value_; }

 private:
  explicit Credentials(gnutls_certificate_credentials_t value) : value_(value) {}
  gnutls_certificate_credentials_t value_;
};

struct ClientTls {
  std::shared_ptr<const Credentials> credentials;
  // Check the chain and the server's name; off: the chain alone.
  bool verify_name = true;
  // No certificate check and no packet protection.
  bool unprotected = false;
};

struct ServerTls {
  std::shared_ptr<const Credentials> credentials;
  // Require a client certificate chaining to the credentials' roots.
  bool mtls = false;
  bool unprotected = false;
};

}  // namespace qurel::links::quic::detail
