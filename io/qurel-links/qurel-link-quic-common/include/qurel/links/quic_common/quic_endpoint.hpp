// QuicEndpoint: one UDP socket carrying QUIC connections, client and server roles alike. Its
// reader (on the rx pool) routes each datagram by connection id; a server endpoint accepts
// new connections, runs their handshakes concurrently and queues those that completed for
// accept(). The socket and the endpoint live while this handle, a copy of it or any of its
// connections does; then the reader ends and the socket closes.
// No Retry is sent and 0-RTT is never used. Datagrams longer than the receive buffer are
// dropped, never delivered cut.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/quic_common/engine_settings.hpp>
#include <qurel/links/quic_common/quic_conn.hpp>
#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace qurel::links::quic {

namespace detail {
class EndpointCore;
class EndpointUser;
}  // namespace detail

// What a server endpoint offers to every connection.
struct ServerRole {
  TlsServerConfig tls;
  // Application protocols in order of preference; a client sharing none is refused.
  std::vector<std::string> alpn;
  EngineSettings settings;
};

class QuicEndpoint {
 public:
  // Takes over the bound UDP `socket` (its options stay as set; it moves to the runtime pools).
  // With `server`, the endpoint accepts connections. Error: the system error.
  static QResult<QuicEndpoint> create(asio::ip::udp::socket socket, std::optional<ServerRole> server = std::nullopt);
  // A UDP socket bound to `local`. Error: "bind {addr}: {system error}".
  static QResult<QuicEndpoint> bind(const SocketAddr& local, std::optional<ServerRole> server = std::nullopt);

  SocketAddr local_addr() const;

  // Connects to `remote` and completes the handshake: `server_name` ("host" of the address,
  // IPv6 in brackets or not) is the name presented and checked, `alpn` the protocols offered.
  // Errors: a TLS setting refused ("{}"); "handshake failed: {}" with the close reason.
  // Cancellation: completes with an operation_aborted error; the half-made connection closes.
  asio::awaitable<QResult<QuicConn>> connect(SocketAddr remote, std::string server_name, TlsClientConfig tls,
                                             std::vector<std::string> alpn, EngineSettings settings);

  // The next connection whose handshake completed, in completion order. Error: "endpoint
  // closed" after close(). Cancellation: completes with operation_aborted.
  asio::awaitable<QResult<QuicConn>> accept();
  // The next outcome of a handshake: a connection (any ready one first), else why a
  // handshake failed (a peer that answered nothing is not counted; the latest 64 failures are
  // kept). Errors and cancellation as accept().
  asio::awaitable<QResult<std::variant<QuicConn, CloseReason>>> accept_outcome();

  // Accepts nothing more; connections already made stay.
  void close();

  // Lets go of this handle, which is left empty. When no other copy keeps the endpoint and
  // every connection left is closing after a completed handshake (a closing period of a few
  // round trips), completes once their closing periods are over and the socket is closed, so
  // that the port is free again; otherwise at once (the socket closes with the last of
  // them). Cancellation: throws operation_aborted, the socket left to close with the last
  // connection.
  asio::awaitable<void> release();

  explicit QuicEndpoint(std::shared_ptr<detail::EndpointUser> user) : user_(std::move(user)) {}

 private:
  std::shared_ptr<detail::EndpointUser> user_;
};

}  // namespace qurel::links::quic
