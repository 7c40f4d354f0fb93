// WsSocket: the TCP connection under a WebSocket link's stream. Beast ends a WebSocket
// connection through async_teardown, which it finds by argument-dependent lookup on the
// stream's socket type; the link's own version never leaves the connection to the peer's good
// will: after a protocol violation it closes at once, and after a closing handshake it waits for
// the peer to end its side no longer than the closing timeout, then closes.
// Thread safety: as a TCP socket; the link touches it on its strand only.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/ws/ws_addr.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include <chrono>
#include <utility>

namespace qurel::links {

class WsSocket : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::socket;
  explicit WsSocket(asio::ip::tcp::socket&& socket) : asio::ip::tcp::socket(std::move(socket)) {}

  // Called once a closing handshake has begun (the peer's Close came, or this side sent one):
  // the teardown then lets the peer end its side first, as the protocol asks. Without one, the
  // connection is being failed and closes at once.
  void start_closing_handshake() { closing_handshake_ = true; }
  bool in_closing_handshake() const { return closing_handshake_; }

  // How long the teardown of a closing handshake waits for the peer's end of stream.
  std::chrono::milliseconds closing_timeout() const { return closing_timeout_; }
  void set_closing_timeout(std::chrono::milliseconds timeout) { closing_timeout_ = timeout; }

 private:
  bool closing_handshake_ = false;
  std::chrono::milliseconds closing_timeout_ = WS_HANDSHAKE_TIMEOUT;
};

// Beast's customisation point for ending the connection under a WebSocket stream; completes
// with the error of an unexpected end, success otherwise. Runs on the handler's executor.
// Defined beside the link's operations, the only ones that end a connection: any other user of
// a stream's read or close fails to link instead of silently getting Beast's unbounded wait.
template <class Handler>
void async_teardown(boost::beast::role_type role, WsSocket& socket, Handler&& handler);

}  // namespace qurel::links
