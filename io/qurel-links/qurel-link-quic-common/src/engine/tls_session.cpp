#include "engine/tls_session.hpp"
#include "plaintext/plain_text.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <utility>

namespace qurel::links::quic::detail {

namespace {

// TLS 1.3 only, with the suites and groups QUIC may use; no compatibility-mode records.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

QResult<gnutls_priority_t> priority() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& cache = *new QResult<gnutls_priority_t>([]() -> QResult<gnutls_priority_t> {
    gnutls_priority_t value = nullptr;
    const int rc = gnutls_priority_init(&value, kPriority, nullptr);
    if (rc < 0) return std::unexpected(QError(gnutls_strerror(rc)));
    return value;
  }());
  return cache;
}

QResult<void> check(int rc) {
  if (rc < 0) return std::unexpected(QError(gnutls_strerror(rc)));
  return {};
}

QResult<void> set_alpn(gnutls_session_t session, const std::vector<std::string>& alpn, unsigned flags) {
  std::vector<gnutls_datum_t> names;
  names.reserve(alpn.size());
  for (const std::string& name : alpn) {
    names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                     static_cast<unsigned>(name.size())});
  }
  return check(gnutls_alpn_set_protocols(session, names.data(), static_cast<unsigned>(names.size()), flags));
}

bool has_dns_alt_name(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  if (peers == nullptr || count == 0) return false;
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return false;
  bool found = false;
  if (gnutls_x509_crt_import(crt, &peers[0], GNUTLS_X509_FMT_DER) >= 0) {
    for (unsigned i = 0; !found; ++i) {
      char name[1024];
      std::size_t size = sizeof name;
      unsigned type = 0;
      const int rc = gnutls_x509_crt_get_subject_alt_name2(crt, i, name, &size, &type, nullptr);
      if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE || (rc < 0 && rc != GNUTLS_E_SHORT_MEMORY_BUFFER)) break;
      found = rc == GNUTLS_SAN_DNSNAME;
    }
  }
  gnutls_x509_crt_deinit(crt);
  return found;
}

// The server's chain against the roots and its name against the certificate. A DNS name is
// matched against the DNS alternative names only: a certificate without any is refused,
// where GnuTLS would fall back to its common name.
int verify_server(gnutls_session_t session) {
  auto* ref = static_cast<SessionRef*>(gnutls_session_get_ptr(session));
  unsigned status = 0;
  const int rc = gnutls_certificate_verify_peers3(session, ref->server_name.c_str(), &status);
  if (rc < 0) {
    ref->verify_failure = gnutls_strerror(rc);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (status != 0) {
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
      ref->verify_failure = reinterpret_cast<const char*>(text.data);
      gnutls_free(text.data);
    }
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  if (ref->dns_name && !has_dns_alt_name(session)) {
    ref->verify_failure = fmt::format("the certificate names no DNS host; {} is not checked against its common name",
                                      ref->server_name);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

}  // namespace

QResult<TlsSession> new_client_session(const ClientTls& tls, const TlsServerName& name,
                                       const std::vector<std::string>& alpn, SessionRef& ref) {
  const gnutls_priority_t prio = QTRY(priority());
  gnutls_session_t raw = nullptr;
  QTRY(check(gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA)));
  TlsSession session(raw);
  if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) {
    return std::unexpected(QError("cannot prepare a QUIC client session"));
  }
  ref.server_name = name.text;
  ref.dns_name = name.kind == TlsServerName::Kind::DnsName;
  gnutls_session_set_ptr(raw, &ref);
  QTRY(check(gnutls_priority_set(raw, prio)));
  QTRY(check(gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, tls.credentials->get())));
  QTRY(set_alpn(raw, alpn, GNUTLS_ALPN_MANDATORY));
  if (name.kind == TlsServerName::Kind::DnsName) {
    QTRY(check(gnutls_server_name_set(raw, GNUTLS_NAME_DNS, name.text.data(), name.text.size())));
  }
  if (tls.unprotected) {
    SkipServerVerification::install(raw);
  } else if (tls.verify_name) {
    gnutls_session_set_verify_function(raw, verify_server);
  } else {
    gnutls_session_set_verify_cert(raw, nullptr, 0);
  }
  return session;
}

QResult<TlsSession> new_server_session(const ServerTls& tls, const std::vector<std::string>& alpn, SessionRef& ref) {
  const gnutls_priority_t prio = QTRY(priority());
  gnutls_session_t raw = nullptr;
  QTRY(check(gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)));
  TlsSession session(raw);
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) {
    return std::unexpected(QError("cannot prepare a QUIC server session"));
  }
  gnutls_session_set_ptr(raw, &ref);
  QTRY(check(gnutls_priority_set(raw, prio)));
  QTRY(check(gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, tls.credentials->get())));
  // The offer order is the order of preference.
  QTRY(set_alpn(raw, alpn, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE));
  if (tls.mtls) {
    gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
    // REQUIRE only demands a certificate; this makes GnuTLS check its chain too.
    gnutls_session_set_verify_cert(raw, nullptr, 0);
  }
  return session;
}

std::string describe_tls_failure(gnutls_session_t session, const SessionRef& ref, std::uint8_t alert) {
  std::string out;
  if (alert != 0) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    out = fmt::format("TLS alert: {}", name != nullptr ? name : std::to_string(alert));
  }
  if (!ref.verify_failure.empty()) return fmt::format("{}{}{}", out, out.empty() ? "" : ": ", ref.verify_failure);
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  // All bits set: no certificate check ran.
  if (status != 0 && status != static_cast<unsigned>(-1)) {
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
      out += fmt::format("{}{}", out.empty() ? "" : ": ", reinterpret_cast<const char*>(text.data));
      gnutls_free(text.data);
    }
  }
  return out.empty() ? std::string("TLS handshake refused") : out;
}

}  // namespace qurel::links::quic::detail
