// LinkUnicastWs: a reliable, message-preserving link over one WebSocket connection: each
// write is one Binary message, each read returns bytes of one message (a message larger than
// the reader's buffer is handed out over consecutive reads). Owns the connection; releasing
// the link starts the closing handshake in the background (bounded by the handshake timeout)
// and never blocks. A peer never holds the connection: one that breaks the protocol loses it
// at once, one that does not end its side after the closing handshake at the timeout.
// Thread safety: every operation may be called from any task at any time. Concurrent reads
// are served one after the other, as are concurrent writes; a read and a write may run at
// once. A write sends its frame from the writer's thread while the socket takes it, waiting
// for the socket only when it is full; everything else of the connection is only touched on
// the link's own strand.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/links/ws/ws_addr.hpp>
#include <qurel/links/ws/ws_socket.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qurel::links {

// A WebSocket stream over a TCP connection, after its opening handshake.
using WsStream = boost::beast::websocket::stream<WsSocket, true>;

namespace detail {
struct WsLinkState;
}  // namespace detail

class LinkUnicastWs final : public LinkUnicastTrait {
 public:
  // `role`: the side of the opening handshake (a client masks its frames). `src` is the local
  // address of the connection, `dst` the peer's. Sets TCP_NODELAY (a failure is logged as a
  // warning) and Binary mode. `handshake_timeout` bounds the closing
  // handshake, including the wait for the peer to end its side afterwards. Cannot fail.
  LinkUnicastWs(WsStream stream, boost::beast::role_type role, SocketAddr src, SocketAddr dst,
                std::chrono::milliseconds handshake_timeout = WS_HANDSHAKE_TIMEOUT);
  ~LinkUnicastWs() override;
  LinkUnicastWs(const LinkUnicastWs&) = delete;
  LinkUnicastWs& operator=(const LinkUnicastWs&) = delete;

  std::uint16_t get_mtu() const override;
  const Locator& get_src() const override { return src_locator_; }
  const Locator& get_dst() const override { return dst_locator_; }
  bool is_reliable() const override { return true; }
  // Message boundaries are the batch boundaries: the transport adds no length prefix.
  bool is_streamed() const override { return false; }
  std::vector<std::string> get_interface_names() const override;
  const LinkAuthId& get_auth_id() const override { return auth_id_; }
  bool supports_priorities() const override { return false; }

  // One Binary message of all of `buffer` (an empty buffer sends an empty message); returns
  // its size. Error: "Write error on WebSocket link {}: {}" (logged at trace level).
  asio::awaitable<QResult<std::size_t>> write(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  asio::awaitable<QResult<void>> write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) override;
  // Bytes of the next message (or of the rest of a message a smaller buffer left); an empty
  // message reads as 0. Errors, none logged:
  //   "Received wrong message type (Text|Ping|Pong) from WebSocket link {}" — Ping and Pong
  //     are answered underneath and reported once the read ends (by the next message, Close
  //     or failure, which the next read then gives);
  //   "Receiving from an already closed WS Link: {}" — the peer's Close;
  //   "Error when receiving from WebSocket link {}: None" — the end of the TCP stream;
  //   "Error when receiving from WebSocket link {}: {}" — any other failure, among them the
  //     peer's protocol violations (Beast's text), after which the connection is closed.
  asio::awaitable<QResult<std::size_t>> read(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  // Reads until `buffer` is full; 0-byte reads go on; the first failing read ends it.
  asio::awaitable<QResult<void>> read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) override;
  // Starts the closing handshake: the Close frame goes out after every earlier write, later
  // writes fail, reads go on until the peer's Close. The rest of the handshake runs in the
  // background. Error: "WebSocket link shutdown {}: {}" (closed already; logged at trace).
  asio::awaitable<QResult<void>> close() override;

  // "{src} => {dst}" with the socket addresses.
  std::string to_string() const override;

  const SocketAddr& src_address() const { return src_; }
  const SocketAddr& dst_address() const { return dst_; }
  // For tests and diagnostics: the TCP connection's descriptor.
  int native_handle() const;

 private:
  const SocketAddr src_;
  const SocketAddr dst_;
  const Locator src_locator_;
  const Locator dst_locator_;
  const LinkAuthId auth_id_ = LinkAuthId::ws();
  // Shared with the operations in flight and with the background close.
  const std::shared_ptr<detail::WsLinkState> state_;
};

}  // namespace qurel::links
