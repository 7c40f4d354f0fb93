// The kinds of transport errors a caller branches on. Each is the kind of a QError
// (QError::of, is<T>()) whose message stays the text the operation has always given.
// Thread safety: plain value types.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace qurel::transport {

// The transport is gone: every operation of a dead handle ("Transport unicast closed",
// "Transport multicast closed"), and a push into a transmission pipeline whose writer ended
// ("transport closed"; the pipeline never closes a transport itself, its caller decides).
struct TransportClosed {
  friend bool operator==(TransportClosed, TransportClosed) = default;
};

// The handshake reached this node itself ("{} Attempt to establish transport to itself").
struct ConnectionToSelf {};

// The manager holds as many unicast transports as it may ("Max transports reached ({}).
// Denying new transport with peer: {}").
struct TooManyTransports {};

// The manager is closing or closed, so a handshake that has just ended, or a multicast open,
// makes no transport ("The transport manager is closed. Denying new transport with peer: {}",
// "The transport manager is closed. Denying new multicast transport on {}").
struct ManagerClosed {};

// A transport with this peer, or on this multicast group, already exists and is kept
// ("Transport with peer {} already exist. Invalid config: {}. Expected: {}.", "A Multicast
// transport on {} already exist!").
struct TransportExists {};

// Opening a unicast transport did not end within the open timeout ("deadline has elapsed"):
// the link is closed and nothing more was sent.
struct OpenTimedOut {};

// The endpoint names a link kind this manager may not use ("Unsupported protocol: {}.
// Supported protocols are: {}", "Unsupported link: {}. Supported links are: {}").
struct UnsupportedProtocol {};

// The peer answered the opening handshake with a Close ("Received a close message (reason {})
// in response to an InitSyn on: {}", the same for an OpenSyn): `reason` is its close reason.
struct RefusedByPeer {
  std::uint8_t reason;
};

}  // namespace qurel::transport

template <>
struct fmt::formatter<qurel::transport::TransportClosed> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::transport::TransportClosed, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format("transport closed", ctx);
  }
};
