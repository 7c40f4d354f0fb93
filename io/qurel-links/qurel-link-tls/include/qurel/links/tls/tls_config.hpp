// TlsClientConfig and TlsServerConfig: an endpoint's config part read into an OpenSSL context
// and the TCP socket settings. Built once per new_link / new_listener and then shared by its
// connections; never changed afterwards.
// Client: trust = the system's web-PKI roots plus the configured CAs; TLS 1.2 and 1.3, or
// 1.3 only with mTLS (then presenting the client chain). Server: presents its chain; with
// mTLS it requires a client certificate issued by the configured CAs only, TLS 1.3 only.
// Thread safety: immutable once built.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/tcp_socket_config.hpp>
#include <qurel/links/tls/tls_addr.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

namespace qurel::links {

inline constexpr std::chrono::milliseconds TLS_DEFAULT_HANDSHAKE_TIMEOUT{10000};

struct TlsClientConfig {
  std::shared_ptr<asio::ssl::context> client_config;
  bool verify_name_on_connect = true;
  bool tls_close_link_on_expiration = false;
  TcpSocketConfig tcp_socket_config;

  // Steps and errors, in order: "Unknown enable mTLS auth argument: {}", "Unknown server name
  // verification argument: {}", "Unknown close on expiration argument: {}"; the trust
  // anchors' errors; with mTLS the key and certificate loaders' and PEM errors, then "Bad
  // certificate/key: {}"; "Unknown TCP read buffer size argument: {}", "Unknown TCP write
  // buffer size argument: {}"; get_tls_addr's for "bind"; parse_dscp's.
  static asio::awaitable<QResult<TlsClientConfig>> create(protocol::Parameters config);

  // Prepares one connection: SNI for a DNS name, and the name check when it is on.
  QResult<void> prepare(SSL* ssl, const TlsServerName& name) const;
};

struct TlsServerConfig {
  std::shared_ptr<asio::ssl::context> server_config;
  std::chrono::milliseconds tls_handshake_timeout = TLS_DEFAULT_HANDSHAKE_TIMEOUT;
  bool tls_close_link_on_expiration = false;
  TcpSocketConfig tcp_socket_config;

  // Steps and errors, in order: "Unknown enable mTLS argument: {}", "Unknown close on
  // expiration argument: {}"; the loaders' and PEM errors ("No private key found for TLS
  // server.", ...); with mTLS "Missing root certificates while mTLS is enabled." and "Cannot
  // build the client certificate verifier: the root certificate store is empty"; OpenSSL's
  // refusal of the chain or key as its own text; "invalid handshake timeout: {}"; then the
  // socket settings as for the client.
  static asio::awaitable<QResult<TlsServerConfig>> create(protocol::Parameters config);
};

}  // namespace qurel::links
