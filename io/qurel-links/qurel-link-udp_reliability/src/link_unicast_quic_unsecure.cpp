#include <qurel/links/link_auth_id.hpp>
#include <qurel/links/quic_common/quic_client.hpp>
#include <qurel/links/quic_common/quic_server.hpp>
#include <qurel/links/quic_datagram/link_unicast_quic_datagram.hpp>
#include <qurel/links/udp/link_manager_multicast_udp.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp/link_unicast_udp.hpp>
#include <qurel/links/udp/udp_addrs.hpp>
#include <qurel/links/udp/udp_locator_inspector.hpp>
#include <qurel/links/udp_reliability/link_unicast_quic_unsecure.hpp>
#include <qurel/result/assert.hpp>

namespace qurel::links {

namespace detail_udp_reliability {

class QuicUnsecureUdpFactory final : public ReliableUdpFactory {
 public:
  asio::awaitable<QResult<LinkUnicast>> connect(protocol::EndPoint endpoint) const override {
    return LinkUnicastQuicUnsecure::connect(std::move(endpoint));
  }
  asio::awaitable<QResult<protocol::Locator>> listen(protocol::EndPoint endpoint, ListenersUnicastIP& listeners,
                                                     NewLinkSender sender) const override {
    return LinkUnicastQuicUnsecure::listen(std::move(endpoint), listeners, std::move(sender));
  }
};

QResult<LinkManagerUnicast> make_reliable_udp_manager(NewLinkSender sender) {
  return std::make_shared<LinkManagerUnicastUdp>(std::move(sender), reliable_udp_factory());
}

QResult<LinkManagerMulticast> make_reliable_row_multicast_manager() {
  return std::make_shared<LinkManagerMulticastUdp>();
}

}  // namespace detail_udp_reliability

LinkUnicastQuicUnsecure::LinkUnicastQuicUnsecure(quic::QuicConnection connection, quic::QuicStreams streams)
    // No name: the errors of this carrier name no addresses.
    : connection_(std::move(connection)), io_(std::move(streams), {}) {}

LinkUnicastQuicUnsecure::~LinkUnicastQuicUnsecure() { connection_.close(); }

void LinkUnicastQuicUnsecure::close() { connection_.close(); }

asio::awaitable<QResult<std::size_t>> LinkUnicastQuicUnsecure::read(std::span<std::uint8_t> buffer,
                                                                    std::uint8_t priority) {
  return io_.read(buffer, priority);
}

asio::awaitable<QResult<void>> LinkUnicastQuicUnsecure::read_exact(std::span<std::uint8_t> buffer,
                                                                   std::uint8_t priority) {
  return io_.read_exact(buffer, priority);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastQuicUnsecure::write(std::span<const std::uint8_t> buffer,
                                                                     std::uint8_t priority) {
  return io_.write(buffer, priority);
}

asio::awaitable<QResult<void>> LinkUnicastQuicUnsecure::write_all(std::span<const std::uint8_t> buffer,
                                                                  std::uint8_t priority) {
  return io_.write_all(buffer, priority);
}

QResult<std::size_t> LinkUnicastQuicUnsecure::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                                std::uint8_t priority) {
  return io_.try_write_vectored(buffers, priority);
}

QResult<LinkUnicast> LinkUnicastQuicUnsecure::make_link(quic::QuicLinkConnection connected,
                                                        std::optional<protocol::Locator> datagram_dst) {
  QUREL_ASSERT(connected.streams.has_value(), "QUIC streams should be initialized");
  const quic::QuicConnection connection = connected.connection;
  auto carrier = std::make_shared<LinkUnicastQuicUnsecure>(connection, std::move(*connected.streams));
  auto link =
      std::make_shared<LinkUnicastUdp>(LinkUnicastUdpReliable{std::move(carrier)}, connected.local, connected.remote);
  if (!connected.mixed_reliability) return LinkUnicast::single(std::move(link));
  if (!datagram_dst) {
    QResult<protocol::EndPoint> remote = protocol::EndPoint::create("udp", to_string(connected.remote), "", "");
    if (!remote) return std::unexpected(remote.error());
    datagram_dst = remote->to_locator();
  }
  return LinkUnicast::pair(std::move(link), LinkUnicastQuicDatagram::create(connection, connected.local,
                                                                            std::move(*datagram_dst),
                                                                            LinkAuthId::udp(), "udp"));
}

QResult<LinkUnicast> LinkUnicastQuicUnsecure::accept(quic::AcceptedQuicConnection accepted) {
  return make_link(std::move(accepted));
}

asio::awaitable<QResult<LinkUnicast>> LinkUnicastQuicUnsecure::connect(protocol::EndPoint endpoint) {
  protocol::Locator dst = endpoint.to_locator();
  // No temporary inside the co_await: g++ 12 destroys such temporaries twice.
  quic::QuicClientBuilder builder{std::move(endpoint), /*stream_mode=*/true, /*secure=*/false};
  QResult<quic::QuicClient> client = co_await std::move(builder).into_future();
  if (!client) co_return std::unexpected(client.error());
  co_return make_link(std::move(*client), std::move(dst));
}

asio::awaitable<QResult<protocol::Locator>> LinkUnicastQuicUnsecure::listen(protocol::EndPoint endpoint,
                                                                           ListenersUnicastIP& listeners,
                                                                           NewLinkSender sender) {
  co_return co_await quic::add_quic_listener(listeners, std::move(sender), std::move(endpoint), /*with_streams=*/true,
                                             /*secure=*/false, std::chrono::microseconds(UDP_ACCEPT_THROTTLE_TIME),
                                             &LinkUnicastQuicUnsecure::accept);
}

std::shared_ptr<const ReliableUdpFactory> reliable_udp_factory() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& factory = *new std::shared_ptr<const ReliableUdpFactory>(
      std::make_shared<const detail_udp_reliability::QuicUnsecureUdpFactory>());
  return factory;
}

constinit const LinkKindRow kReliableUdpLinkKindRow{
    .kind = LinkKind::Udp,
    .protocol = "udp",
    .is_reliable = &UdpLocatorInspector::is_reliable,
    .is_multicast = &UdpLocatorInspector::is_multicast,
    .make_unicast = &detail_udp_reliability::make_reliable_udp_manager,
    .make_multicast = &detail_udp_reliability::make_reliable_row_multicast_manager,
};

}  // namespace qurel::links
