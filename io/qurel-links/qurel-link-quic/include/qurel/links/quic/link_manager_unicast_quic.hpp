// LinkManagerUnicastQuic: the link manager of reliable "quic" endpoints. Connects as a QUIC
// client in stream mode, listens with one accept task per listener on the acceptor pool, and
// hands every accepted link to the new-link channel. With mixed reliability agreed, a
// connection gives a pair: this kind's stream link and a QUIC datagram link on the same
// connection. Every outgoing connection gets a statistics poller.
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_cert_expiration.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/quic_common/quic_link_connection.hpp>
#include <qurel/links/quic_common/quic_link_manager.hpp>
#include <qurel/task/task_controller.hpp>

#include <boost/asio/awaitable.hpp>

namespace qurel::links {

class LinkManagerUnicastQuic final : public quic::QuicLinkManager {
 public:
  // `clock` serves the expiry watchers of the links this manager dials (tests move a fake one).
  explicit LinkManagerUnicastQuic(NewLinkSender sender, ExpirationClock clock = system_expiration_clock());

  // The stream link, or the pair (stream link, datagram link) with mixed reliability; its
  // connection's statistics poller runs until the connection closes. Errors:
  // QuicClient::create's; the server chain's parse error.
  asio::awaitable<QResult<LinkUnicast>> new_link(EndPoint endpoint) override;
 private:
  const ExpirationClock clock_;
  // The statistics pollers of the outgoing connections.
  task::TaskController pollers_;
};

// The stream listener's callback: the link (or the pair) of one accepted connection,
// destination "quic" at the peer's address, debug "Accepted QUIC connection on {}: {}. {}.";
// no statistics poller. Error: the client chain's parse error.
QResult<LinkUnicast> quic_acceptor_callback(quic::AcceptedQuicConnection accepted);

}  // namespace qurel::links
