// QuicLinkConnection: one established QUIC connection as a link kind builds its link(s) from
// it, whichever side made it: the client's connect (QuicClient) or a listener's accept
// (AcceptedQuicConnection).
// Thread safety: a value type; see QuicConnection and QuicStreams for their members.
#pragma once

#include <qurel/links/link_unicast.hpp>
#include <qurel/links/quic_common/quic_connection.hpp>
#include <qurel/links/quic_common/quic_streams.hpp>
#include <qurel/links/socket_addr.hpp>

#include <functional>
#include <optional>

namespace qurel::links::quic {

struct QuicLinkConnection {
  // Client: the socket's address as bound (an unspecified IP without "bind"). Listener: the
  // connection's local IP with the listener's port.
  SocketAddr local;
  // Client: the resolved destination. Listener: the peer's address.
  SocketAddr remote;
  // With streams, the link's streams (multistream slots 1 to 7 may still be pending on a
  // listener); nothing for a datagram link.
  std::optional<QuicStreams> streams;
  QuicConnection connection;
  // The agreed application protocol has mixed reliability.
  bool mixed_reliability = false;
  // From the TLS settings: close the link when the peer's chain expires.
  bool close_link_on_expiration = false;
};

// What a listener hands to the link kind's callback for one accepted connection.
using AcceptedQuicConnection = QuicLinkConnection;

// Makes the link (or the mixed-reliability pair) of one accepted connection. Called on the
// acceptor pool, never twice at once for one connection; its error drops the connection.
using QuicAcceptorCallback = std::function<QResult<LinkUnicast>(AcceptedQuicConnection)>;

}  // namespace qurel::links::quic
