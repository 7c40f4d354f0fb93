// The UDP side of QUIC endpoints: resolving a QUIC address, and the socket options of an
// endpoint's configuration part ("iface", "bind", "dscp") with the bound socket they make.
// A client binds to "bind" (or to the unspecified address of the destination's family); a
// listener resolves "bind" but always binds its own listen address.
// Thread safety: free functions and a plain value type.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qurel::links::quic {

// The first socket address of "host:port" (a literal is parsed without a lookup; a name is
// looked up off the caller's task). Errors: the resolver's; "Couldn't resolve QUIC locator
// address: {address}" when it found nothing.
asio::awaitable<QResult<SocketAddr>> get_quic_addr(std::string_view address);

struct QuicSocketConfig {
  std::optional<std::string> iface;
  std::optional<SocketAddr> bind;
  std::optional<std::uint32_t> dscp;

  // Reads "iface", "bind" (resolved with get_quic_addr) and "dscp" before any socket exists.
  // Error: "error parsing socket config: {}" wrapping "Using Config options `iface` and
  // `bind` in conjunction is unsupported at this time iface \"bind\"", the resolver's error
  // or "Unknown DSCP argument: {}".
  static asio::awaitable<QResult<QuicSocketConfig>> create(protocol::Parameters config);

  // A UDP socket bound to `local`, then marked with the DSCP value (for `local`'s family) and
  // tied to the interface. Errors: the system's ("bind {addr}: ...", of kind AddressInUse
  // when another socket holds the address; "set DSCP ..."; the interface's); the socket is
  // closed then.
  QResult<asio::ip::udp::socket> bind_socket(const SocketAddr& local) const;
};

}  // namespace qurel::links::quic
