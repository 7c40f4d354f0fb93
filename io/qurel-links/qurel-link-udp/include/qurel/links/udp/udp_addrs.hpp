// What every UDP link shares: its constants, the resolution of a "udp" endpoint's address
// and the locator of a socket address.
// Thread safety: constants and free functions.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace qurel::links {

// The batch size of the datagram links: one batch per datagram.
inline constexpr std::uint16_t UDP_DEFAULT_MTU = 9216;
// Pause of a listener's receive loop after a failed receive (microseconds).
inline constexpr std::uint64_t UDP_ACCEPT_THROTTLE_TIME = 100000;

// Every socket address of "host:port" in the resolver's order. Errors: the resolver's
// error text alone; "invalid socket address".
asio::awaitable<QResult<std::vector<SocketAddr>>> get_udp_addrs(std::string_view address);

// The resolver as a value, so that address walks can be given another one.
using UdpResolver = std::function<asio::awaitable<QResult<std::vector<SocketAddr>>>(std::string_view)>;

// "udp/" and the address in its standard text form, without metadata.
protocol::Locator socket_addr_to_udp_locator(const SocketAddr& addr);

}  // namespace qurel::links
