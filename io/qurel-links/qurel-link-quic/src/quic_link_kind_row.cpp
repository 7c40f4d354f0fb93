#include <qurel/config/sections/transport_link.hpp>
#include <qurel/links/quic/link_manager_unicast_quic.hpp>
#include <qurel/links/quic/quic_link_kind_row.hpp>
#include <qurel/links/quic/quic_locator_inspector.hpp>
#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/links/rel_metadata.hpp>

namespace qurel::links {

namespace {

QResult<std::string> quic_link_config(const config::TransportLinkConf& link) {
  return quic::TlsConfigurator().inspect_config(link.tls);
}

}  // namespace

QResult<bool> QuicLocatorInspector::is_reliable(const protocol::Locator& locator) {
  return is_reliable_unless_rel_says_otherwise(locator);
}

asio::awaitable<QResult<bool>> QuicLocatorInspector::is_multicast(protocol::Locator) { co_return false; }

constinit const LinkKindRow kQuicLinkKindRow{
    .kind = LinkKind::Quic,
    .protocol = "quic",
    .selects = &QuicLocatorInspector::is_reliable,
    .is_reliable = &QuicLocatorInspector::is_reliable,
    .is_multicast = &QuicLocatorInspector::is_multicast,
    .make_unicast = &make_unicast_manager<LinkManagerUnicastQuic>,
    .configure = &quic_link_config,
};

}  // namespace qurel::links
