// Certificate operations of the TLS links: the server-chain check without a name check, the
// earliest expiry of a peer chain, and a certificate's common name (the link's identity).
// Thread safety: free functions; a verifier is immutable and shared between connections.
#pragma once

#include <qurel/links/tls/tls_pem.hpp>
#include <qurel/result/result.hpp>

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qurel::links {

// Verifies a server's chain up to its roots at the current time; the server name, stapled
// OCSP and revocation are not looked at. Installed on client contexts that skip name checks.
class WebPkiVerifierAnyServerName {
 public:
  // Takes a reference to `roots`.
  explicit WebPkiVerifierAnyServerName(X509_STORE* roots);
  ~WebPkiVerifierAnyServerName();
  WebPkiVerifierAnyServerName(const WebPkiVerifierAnyServerName&) = delete;
  WebPkiVerifierAnyServerName& operator=(const WebPkiVerifierAnyServerName&) = delete;

  // Error: the verifier's reason ("certificate has expired", "unable to get local issuer
  // certificate", ...); the X509_V_ERR code goes with it as `code` when not null.
  QResult<void> verify_server_cert(X509* end_entity, STACK_OF(X509) * intermediates, int* code = nullptr) const;

  // Installs this verifier on a client context: its check replaces OpenSSL's chain check.
  // The context keeps the verifier alive.
  static void install(SSL_CTX* ctx, std::shared_ptr<const WebPkiVerifierAnyServerName> verifier);

 private:
  X509_STORE* roots_;
};

// The system's web-PKI roots (the ca-certificates bundle, or SSL_CERT_FILE), parsed once per
// process: a new bundle takes effect at the next start. Empty when the bundle cannot be read.
const std::vector<std::shared_ptr<X509>>& web_pki_roots();

// The earliest notAfter over the chain (first met wins a tie); nothing for an absent or
// empty chain. Error: the parse error of the first certificate that is not DER X.509.
QResult<std::optional<std::chrono::system_clock::time_point>> get_cert_chain_expiration(
    const std::optional<std::vector<Der>>& chain);

// The first common name of the subject when it is a UTF8String, NumericString,
// PrintableString or IA5String holding valid UTF-8; nothing otherwise.
std::optional<std::string> common_name_of(X509* cert);

// The peer's chain as DER, its end entity first (on the server side OpenSSL keeps the end
// entity apart from the rest); nothing when the peer presented no certificate.
std::optional<std::vector<Der>> peer_cert_chain(const SSL* ssl);

// The client's common name on an accepted connection (common_name_of of its end entity);
// nothing when it presented no certificate. Error: its certificate does not parse.
QResult<std::optional<std::string>> get_client_cert_common_name(const SSL* ssl);

}  // namespace qurel::links
