#include <qurel/links/quic/link_manager_unicast_quic.hpp>
#include <qurel/links/quic/link_unicast_quic.hpp>
#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/links/quic_common/quic_client.hpp>
#include <qurel/links/quic_datagram/link_unicast_quic_datagram.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

namespace qurel::links {

namespace {

// The stream link of `connected`, with the datagram link of a mixed-reliability connection.
LinkUnicast make_links(quic::QuicLinkConnection connected, const Locator& dst, quic::QuicPeer peer,
                       ExpirationClock clock = system_expiration_clock()) {
  QUREL_ASSERT(connected.streams.has_value(), "reliable QUIC streams should have been opened");
  const quic::QuicConnection connection = connected.connection;
  auto link = LinkUnicastQuic::create(connection, connected.local, dst, std::move(*connected.streams), peer.auth_id,
                                      peer.watch_until, std::move(clock));
  if (!connected.mixed_reliability) return LinkUnicast::single(std::move(link));
  return LinkUnicast::pair(std::move(link), LinkUnicastQuicDatagram::create(connection, connected.local, dst,
                                                                            std::move(peer.auth_id), "quic"));
}

}  // namespace

LinkManagerUnicastQuic::LinkManagerUnicastQuic(NewLinkSender sender, ExpirationClock clock)
    : QuicLinkManager(std::move(sender), {.with_streams = true,
                                          .throttle = std::chrono::microseconds(QUIC_ACCEPT_THROTTLE_TIME),
                                          .callback = &quic_acceptor_callback}),
      clock_(std::move(clock)) {}

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastQuic::new_link(EndPoint endpoint) {
  const Locator dst = endpoint.to_locator();
  // No temporary inside the co_await: g++ 12 destroys such temporaries twice.
  quic::QuicClientBuilder builder{std::move(endpoint)};
  QResult<quic::QuicClient> client = co_await std::move(builder).into_future();
  if (!client) co_return std::unexpected(client.error());
  QResult<quic::QuicPeer> peer = quic::server_peer(*client);
  if (!peer) co_return std::unexpected(peer.error());
  const bool multistream = client->streams && client->streams->multistream();
  stats::spawn_poller(pollers_, client->connection, multistream, client->mixed_reliability);
  co_return make_links(std::move(*client), dst, std::move(*peer), clock_);
}

QResult<LinkUnicast> quic_acceptor_callback(quic::AcceptedQuicConnection accepted) {
  QUREL_ASSERT(accepted.streams.has_value(), "Streams should be initialized");
  QResult<quic::QuicPeer> peer = quic::client_peer(accepted, "QUIC link");
  if (!peer) return std::unexpected(peer.error());
  QLOG(debug, "qurel::links::quic", "Accepted QUIC connection on {}: {}. {}.", accepted.local, accepted.remote,
       peer->auth_id);
  const Locator dst = quic::quic_locator("quic", accepted.remote);
  return make_links(std::move(accepted), dst, std::move(*peer));
}

}  // namespace qurel::links
