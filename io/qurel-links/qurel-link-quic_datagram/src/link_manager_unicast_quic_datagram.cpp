#include <qurel/links/quic_common/quic_client.hpp>
#include <qurel/links/quic_datagram/link_manager_unicast_quic_datagram.hpp>
#include <qurel/links/quic_datagram/link_unicast_quic_datagram.hpp>
#include <qurel/log/log.hpp>

namespace qurel::links {

LinkManagerUnicastQuicDatagram::LinkManagerUnicastQuicDatagram(NewLinkSender sender)
    : QuicLinkManager(std::move(sender), {.with_streams = false,
                                          .throttle = std::chrono::microseconds(QUIC_DATAGRAM_ACCEPT_THROTTLE_TIME),
                                          .callback = &quic_datagram_acceptor_callback}) {}

asio::awaitable<QResult<LinkUnicast>> LinkManagerUnicastQuicDatagram::new_link(EndPoint endpoint) {
  const Locator dst = endpoint.to_locator();
  // No temporary inside the co_await: g++ 12 destroys such temporaries twice.
  quic::QuicClientBuilder builder{std::move(endpoint), /*stream_mode=*/false, /*secure=*/true};
  QResult<quic::QuicClient> client = co_await std::move(builder).into_future();
  if (!client) co_return std::unexpected(client.error());
  QResult<quic::QuicPeer> peer = quic::server_peer(*client);
  if (!peer) co_return std::unexpected(peer.error());
  co_return LinkUnicast::single(LinkUnicastQuicDatagram::create(std::move(client->connection), client->local, dst,
                                                                std::move(peer->auth_id), "quic", peer->watch_until));
}

QResult<LinkUnicast> quic_datagram_acceptor_callback(quic::AcceptedQuicConnection accepted) {
  QResult<quic::QuicPeer> peer = quic::client_peer(accepted, "unreliable QUIC link");
  if (!peer) return std::unexpected(peer.error());
  QLOG(debug, "qurel::links::quic", "Accepted unreliable QUIC connection on {}: {}. {}.", accepted.local,
       accepted.remote, peer->auth_id);
  return LinkUnicast::single(LinkUnicastQuicDatagram::create(std::move(accepted.connection), accepted.local,
                                                             quic::quic_locator("quic", accepted.remote),
                                                             std::move(peer->auth_id), "quic", peer->watch_until));
}

}  // namespace qurel::links
