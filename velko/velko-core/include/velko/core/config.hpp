// The protocol stack's configuration of a node that reaches the relays: how the stack opens
// (a client of the relays, or a peer that also listens), which relay endpoint it connects to
// for the chosen transport, which link protocols it may use, and, for mutual TLS, the client
// certificate and key its links present. The settings are composed as one JSON document and
// read by the stack's own configuration reader, so its defaults, checks and messages apply to
// everything the document leaves out. Also the rules that add the system's QUIC endpoint
// parameters, which other layers apply to endpoints of their own.
// The document holds the private key (in base64) and is never logged.
// Thread safety: pure functions.
#pragma once

#include <velko/core/auth.hpp>
#include <velko/core/error.hpp>

#include <qurel/config/secret_string.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::config {
struct Config;
}  // namespace qurel::config

namespace velko::core {

// The transport over which the node reaches the relays. Udp no longer reaches the routers: it
// is served over QUIC (with a warning).
enum class Protocol : std::uint8_t { Udp, Quic, Tcp };

struct QurelOpenOptions {
  // "client" or "peer".
  std::string mode;
  // Listen endpoints asked for; empty means the defaults of listen_endpoints().
  std::vector<std::string> listen;
  // The time limit of the router-selection request.
  std::chrono::milliseconds select_timeout = std::chrono::seconds(10);

  static QurelOpenOptions client();
  static QurelOpenOptions peer(std::vector<std::string> listen);

  // `listen`, or "udp/0.0.0.0:7887" and "tcp/0.0.0.0:7887" when it is empty.
  std::vector<std::string> listen_endpoints() const;
};

namespace config {

// "quic/…" endpoints get "multistream=1" and "mixed_rel=1" among their "?" parameters
// (replacing a parameter of the same key, else appended; empty parameters dropped); any other
// text is returned unchanged. Applying it twice gives the text of once.
std::string quic_endpoint_with_1_9_params(std::string_view endpoint);

// "quic/…" endpoints without a "cwnd_cap_kbps" parameter get "cwnd_cap_kbps={cap}" appended
// (after ";", or after "?" when there is none); a cap of 0 or any other text: unchanged.
std::string quic_endpoint_with_cwnd_cap(std::string_view endpoint, std::uint32_t cap_kbps);

// The TLS settings of mutual TLS: the certificate's and the key's PEM text in standard base64.
struct MtlsTlsFields {
  std::string certificate_base64;
  qurel::config::SecretString private_key_base64;
};
MtlsTlsFields mtls_tls_fields(std::string_view cert_pem, std::string_view key_pem);

// The configuration for connecting to `info`'s relay over `protocol`, opened as `options`
// says, with the client certificate `cert` when given. Errors: Json — the document cannot be
// written (invalid UTF-8 in an endpoint); Config — the stack refuses it, with the stack's
// message (an endpoint it cannot parse, say). No partial configuration is returned.
Result<qurel::config::Config> build_qurel_config_with_cert_and_options(const auth::ConnectionInfo& info,
                                                                       Protocol protocol,
                                                                       const auth::ClientCert* cert,
                                                                       const QurelOpenOptions& options);

// The same without a client certificate.
Result<qurel::config::Config> build_qurel_config_with_options(const auth::ConnectionInfo& info, Protocol protocol,
                                                              const QurelOpenOptions& options);

}  // namespace config
}  // namespace velko::core
