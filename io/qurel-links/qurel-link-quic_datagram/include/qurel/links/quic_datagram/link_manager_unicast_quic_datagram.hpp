// LinkManagerUnicastQuicDatagram: the link manager of best-effort "quic" endpoints. Connects
// as a QUIC client offering "hq-29" alone (no streams), listens with one accept task per
// listener on the acceptor pool, and hands every accepted link to the new-link channel.
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/quic_common/quic_link_connection.hpp>
#include <qurel/links/quic_common/quic_link_manager.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::links {

class LinkManagerUnicastQuicDatagram final : public quic::QuicLinkManager {
 public:
  explicit LinkManagerUnicastQuicDatagram(NewLinkSender sender);

  // Always a single link; no statistics poller. Errors: QuicClient::create's; the server
  // chain's parse error.
  asio::awaitable<QResult<LinkUnicast>> new_link(EndPoint endpoint) override;
};

// The datagram listener's callback: the link of one accepted connection (its streams and
// mixed reliability unused), destination "quic" at the peer's address, debug "Accepted
// unreliable QUIC connection on {}: {}. {}.". Error: the client chain's parse error.
QResult<LinkUnicast> quic_datagram_acceptor_callback(quic::AcceptedQuicConnection accepted);

}  // namespace qurel::links
