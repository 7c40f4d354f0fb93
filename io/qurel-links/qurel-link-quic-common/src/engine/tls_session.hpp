// GnuTLS sessions of QUIC connections: TLS 1.3 with the QUIC suites and groups, the
// application protocols, SNI and the peer checks of a TlsClientConfig / TlsServerConfig.
// The caller binds the session to its ngtcp2 connection.
#pragma once

#include <qurel/links/tls/tls_addr.hpp>
#include <qurel/result/result.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <string>
#include <vector>

#include "tls/tls_credentials.hpp"

namespace qurel::links::quic::detail {

// A session owned by its holder.
class TlsSession {
 public:
  TlsSession() = default;
  explicit TlsSession(gnutls_session_t session) : session_(session) {}
  TlsSession(TlsSession&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  TlsSession& operator=(TlsSession&& other) noexcept {
    reset();
    session_ = std::exchange(other.session_, nullptr);
    return *this;
  }
  ~TlsSession() { reset(); }

  gnutls_session_t get() const { return session_; }
  void reset() {
    if (session_ != nullptr) gnutls_deinit(session_);
    session_ = nullptr;
  }

 private:
  gnutls_session_t session_ = nullptr;
};

// What a session's user pointer points to: ngtcp2's reference first, as its GnuTLS helper
// expects, then what the certificate check of a client needs and finds. Outlives the session.
struct SessionRef {
  ngtcp2_crypto_conn_ref conn_ref{};
  std::string server_name;
  bool dns_name = false;
  // Why the certificate check refused the peer, when it did.
  std::string verify_failure;
};

// Errors: GnuTLS's text.
QResult<TlsSession> new_client_session(const ClientTls& tls, const TlsServerName& name,
                                       const std::vector<std::string>& alpn, SessionRef& ref);
QResult<TlsSession> new_server_session(const ServerTls& tls, const std::vector<std::string>& alpn, SessionRef& ref);

// What the TLS layer knows about a failed handshake: the alert, the certificate check.
std::string describe_tls_failure(gnutls_session_t session, const SessionRef& ref, std::uint8_t alert);

}  // namespace qurel::links::quic::detail
