#include <qurel/config/sections/transport_link.hpp>
#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/links/quic_datagram/link_manager_unicast_quic_datagram.hpp>
#include <qurel/links/quic_datagram/quic_datagram_link_kind_row.hpp>
#include <qurel/links/quic_datagram/quic_datagram_locator_inspector.hpp>
#include <qurel/links/rel_metadata.hpp>

namespace qurel::links {

namespace {

QResult<std::string> quic_datagram_link_config(const config::TransportLinkConf& link) {
  return quic::TlsConfigurator().inspect_config(link.tls);
}

}  // namespace

QResult<bool> QuicDatagramLocatorInspector::is_reliable(const protocol::Locator& locator) {
  return rel_metadata_is_reliable(locator, false);
}

asio::awaitable<QResult<bool>> QuicDatagramLocatorInspector::is_multicast(protocol::Locator) { co_return false; }

constinit const LinkKindRow kQuicDatagramLinkKindRow{
    .kind = LinkKind::QuicDatagram,
    .protocol = "quic",
    .is_reliable = &QuicDatagramLocatorInspector::is_reliable,
    .is_multicast = &QuicDatagramLocatorInspector::is_multicast,
    .make_unicast = &make_unicast_manager<LinkManagerUnicastQuicDatagram>,
    .configure = &quic_datagram_link_config,
};

}  // namespace qurel::links
