// TcpSocketConfig: the socket settings of one TCP-based endpoint (buffer sizes, interface,
// bind address, DSCP) and the three ways to get a configured TCP socket from them: a plain
// socket, a listening socket, or an outgoing connection. Absent settings leave the
// operating system's defaults. A failed call closes its socket before returning.
// Thread safety: a plain value; its operations only read it.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::protocol {
class Parameters;
}  // namespace qurel::protocol

namespace qurel::links {

struct ConnectedTcp {
  asio::ip::tcp::socket socket;
  SocketAddr local;
  SocketAddr peer;
};

struct ListeningTcp {
  asio::ip::tcp::acceptor acceptor;
  SocketAddr local;
};

// A socket buffer size from an endpoint's config part (unsigned 32-bit decimal, one leading
// "+" allowed); unset when `key` is absent. Error: `message` with the value as written.
QResult<std::optional<std::uint32_t>> read_buffer_size(const protocol::Parameters& config, std::string_view key,
                                                       std::string_view message);

struct TcpSocketConfig {
  std::optional<std::uint32_t> send_buffer_size = std::nullopt;
  std::optional<std::uint32_t> receive_buffer_size = std::nullopt;
  std::optional<std::string> interface = std::nullopt;
  std::optional<SocketAddr> bind_address = std::nullopt;
  std::optional<std::uint32_t> dscp = std::nullopt;

  // Reads "so_rcvbuf" then "so_sndbuf" of an endpoint's config part (unsigned 32-bit
  // decimal, one leading "+" allowed) into the buffer sizes; an absent key leaves its size.
  // Errors: "Unknown TCP read buffer size argument: {}", "Unknown TCP write buffer size
  // argument: {}" with the value as written.
  QResult<void> read_buffer_sizes(const protocol::Parameters& config);

  // An unconnected socket of `addr`'s family on `executor`, tied to the interface and with
  // the buffer sizes and DSCP applied, in that order. Errors: the system error of the step.
  QResult<asio::ip::tcp::socket> socket_with_config(const asio::any_io_executor& executor,
                                                    const SocketAddr& addr) const;

  // A socket listening on `addr` (SO_REUSEADDR, backlog 1024) and its bound address (a port
  // 0 replaced by the chosen one). Errors: "{addr}: {system error}" for bind, listen and the
  // local-address read; the system error for the options.
  QResult<ListeningTcp> new_listener(const asio::any_io_executor& executor, const SocketAddr& addr) const;

  // A connection to `dst` from the coroutine's executor, bound first to `bind_address` when
  // set. No time limit: a caller that needs one wraps the call. Errors: "Protocols must
  // match: ..." (bind and destination families differ, before any connect), "{addr}: {system
  // error}" for bind, connect and the address reads.
  asio::awaitable<QResult<ConnectedTcp>> new_link(SocketAddr dst) const;
};

}  // namespace qurel::links
