// The address functions and constants of the WebSocket link: an endpoint's address becomes
// one socket address (the first the resolver gives) and the client URL that the opening
// handshake names. The URL always carries the resolved literal address, never a host name.
// Thread safety: free functions.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qurel::links {

inline constexpr std::uint16_t WS_DEFAULT_MTU = 65535;
inline constexpr std::uint64_t WS_ACCEPT_THROTTLE_TIME = 100000;  // microseconds
inline constexpr std::string_view WS_LOCATOR_PREFIX = "ws";
// Bounds a server's opening handshake and either side's closing handshake: a peer that stalls
// must hold neither the listener nor a released connection for ever.
inline constexpr std::chrono::seconds WS_HANDSHAKE_TIMEOUT{10};

struct WsUrl {
  // "ws://127.0.0.1:7447/", as a URL serialises (port 80, the scheme's default, left out).
  std::string text;
  // The Host header of the handshake: the socket address text, port included.
  std::string host;
  // The request target.
  std::string target = "/";
  SocketAddr addr;
};

// The first socket address of "host:port" in the resolver's order (a literal address needs no
// lookup). Errors: the resolver's own; "Couldn't resolve WebSocket locator address: {}" when
// it gives none.
asio::awaitable<QResult<SocketAddr>> get_ws_addr(std::string_view address);

// The client URL of `address`. Errors: get_ws_addr's; "Couldn't resolve WebSocket locator
// address: {}: {}" with `address` and the URL error (an IPv6 zone cannot be written in a URL).
asio::awaitable<QResult<WsUrl>> get_ws_url(std::string_view address);

// The URL of an already resolved address (the second step of get_ws_url).
QResult<WsUrl> ws_url_of(std::string_view address, const SocketAddr& addr);

}  // namespace qurel::links
