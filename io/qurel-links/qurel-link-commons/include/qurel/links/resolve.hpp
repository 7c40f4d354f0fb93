// get_socket_addrs: resolves an endpoint's address text "host:port" ("[v6]:port" for IPv6)
// into socket addresses, as every IP link kind does before it connects or listens.
// Thread safety: may be awaited from any coroutine; the lookup runs off the caller's task.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace qurel::links {

// Every socket address of `address` in the resolver's order. A literal address is parsed
// without a lookup. Errors: the resolver's error text; "invalid socket address" when there
// is no port or the port is not a 16-bit number.
asio::awaitable<QResult<std::vector<SocketAddr>>> get_socket_addrs(std::string_view address);

// A literal socket address, "a.b.c.d:port" or "[v6]:port", without any lookup. Nothing for
// any other text.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace qurel::links
