// TLS settings of QUIC links over GnuTLS: the client settings of one connect and the server
// settings of one listener, read from an endpoint's configuration part; the host of a QUIC
// address; the peer identity of a connection; and the rendering of the TLS section into the
// link-configuration string of QUIC endpoints.
// TLS inside QUIC is always 1.3 (AES-GCM, ChaCha20-Poly1305, AES-128-CCM; X25519 and the
// NIST curves). A client checks the server's chain against the system's web-PKI roots plus
// the configured roots and, unless told otherwise, the server's name, which must be a subject
// alternative name (a common name alone is not accepted). A listener with mutual TLS requires
// a client chain up to its configured roots only.
// Rendered strings and endpoint configurations may carry inline keys: never log them, print
// endpoints only through their redacting formatter.
// Thread safety: a built configuration is immutable and shared by the connections made with it.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/config/sections/tls.hpp>
#include <qurel/links/configuration_inspector.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::links::quic {

using Der = std::vector<std::uint8_t>;

namespace detail {
// The GnuTLS side of a configuration, known to the engine only.
struct ClientTls;
struct ServerTls;
}  // namespace detail

struct TlsClientConfig {
  std::shared_ptr<const detail::ClientTls> tls;
  bool close_link_on_expiration = false;

  // "close_link_on_expiration" ("Unknown close on expiration argument: {}"), then the secure
  // or the unprotected settings. Errors: those of new_secure_tls / new_unsecure_tls.
  static asio::awaitable<QResult<TlsClientConfig>> create(protocol::Parameters config, bool secure);

  // In order: "enable_mtls" ("Unknown enable mTLS argument: {}"), "verify_name_on_connect"
  // ("Unknown server name verification argument: {}"), the roots (web-PKI plus configured:
  // base64 and PEM errors), with mTLS the client key and chain (loader and PEM errors, "No
  // private key found for TLS client.", "Bad certificate/key: {}").
  static asio::awaitable<QResult<std::shared_ptr<const detail::ClientTls>>> new_secure_tls(
      protocol::Parameters config);

  // No certificate check at all and no client certificate; packets go unprotected. Only for
  // reliable UDP, whose peers use the same variant.
  static QResult<std::shared_ptr<const detail::ClientTls>> new_unsecure_tls();
};

struct TlsServerConfig {
  std::shared_ptr<const detail::ServerTls> tls;
  bool close_link_on_expiration = false;

  // "close_link_on_expiration", then the secure or the unprotected settings.
  static asio::awaitable<QResult<TlsServerConfig>> create(protocol::Parameters config, bool secure);

  // In order: "enable_mtls" ("Unknown enable mTLS argument: {}"), the listen key and chain
  // (loader and PEM errors, "No private key found for TLS server."), with mTLS the roots
  // ("Missing root certificates while mTLS is enabled.", "Cannot build the client certificate
  // verifier: the root certificate store is empty"), then GnuTLS's refusal of chain or key as
  // its own text.
  static asio::awaitable<QResult<std::shared_ptr<const detail::ServerTls>>> new_secure_tls(
      protocol::Parameters config);

  // The process-wide self-signed certificate (ECDSA P-256, no alternative names), made on
  // first use; no client authentication; packets go unprotected. Error, on the first and on
  // every later call once making it failed: "Failed to generate static self-signed
  // certificate: {}".
  static QResult<std::shared_ptr<const detail::ServerTls>> new_unsecure_tls();
};

// The text before the last ":" (an IPv6 literal keeps its brackets). Error: "Invalid QUIC address".
QResult<std::string> get_quic_host(std::string_view address);

// The first common name of the first certificate of `chain` when it is a text string holding
// UTF-8; nothing for an empty chain, a certificate that does not parse, or no such name.
std::optional<std::string> common_name_of_chain(const std::vector<Der>& chain);

// The identity of a QUIC peer: the common name of its certificate.
struct QuicAuthId {
  std::optional<std::string> auth_value;

  LinkAuthId to_link_auth_id() const { return LinkAuthId::quic(auth_value); }
};

// The TLS section of the link settings as the link-configuration string of QUIC endpoints:
// the TLS link's rendering without the socket-buffer items.
class TlsConfigurator final : public ConfigurationInspector<config::TLSConf> {
 public:
  // Errors: "Only one between '{a}' and '{a}_base64' can be present!" for the first pair set
  // both ways.
  QResult<std::string> inspect_config(const config::TLSConf& section) const override;
};

}  // namespace qurel::links::quic

// "Common Name: {name}" or "Common Name: None".
template <>
struct fmt::formatter<qurel::links::quic::QuicAuthId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::links::quic::QuicAuthId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(
        fmt::format("Common Name: {}", id.auth_value ? *id.auth_value : std::string("None")), ctx);
  }
};
