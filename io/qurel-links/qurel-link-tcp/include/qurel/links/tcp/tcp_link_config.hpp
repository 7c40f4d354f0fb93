// Reading a "tcp" endpoint: resolving its address (get_tcp_addrs) and its config part into
// socket settings (TcpLinkConfig). Both are asynchronous because names are resolved.
// Thread safety: free functions and a plain value.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/links/tcp_socket_config.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

namespace qurel::links {

// Every socket address of "host:port" ("[v6]:port" for IPv6) in the resolver's order. A
// literal address is parsed without a lookup. Errors: the resolver's error text;
// "invalid socket address" when there is no port or the port is not a 16-bit number.
asio::awaitable<QResult<std::vector<SocketAddr>>> get_tcp_addrs(std::string_view address);

struct TcpLinkConfig {
  TcpSocketConfig socket;

  // Reads "bind" (resolved; the first non-multicast address), "iface", "dscp", "so_rcvbuf",
  // "so_sndbuf" in that order; the first error ends the reading. Errors: the resolver's
  // error, "Unknown DSCP argument: {}", "Unknown TCP read buffer size argument: {}",
  // "Unknown TCP write buffer size argument: {}".
  static asio::awaitable<QResult<TcpLinkConfig>> create(protocol::Parameters config);
};

}  // namespace qurel::links
