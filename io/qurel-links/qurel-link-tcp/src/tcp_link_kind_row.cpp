#include <qurel/config/sections/transport_link.hpp>
#include <qurel/links/rel_metadata.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/links/tcp/tcp_configurator.hpp>
#include <qurel/links/tcp/tcp_link_kind_row.hpp>
#include <qurel/links/tcp/tcp_locator_inspector.hpp>

namespace qurel::links {

QResult<bool> TcpLocatorInspector::is_reliable(const protocol::Locator& locator) {
  return is_reliable_unless_rel_says_otherwise(locator);
}

asio::awaitable<QResult<bool>> TcpLocatorInspector::is_multicast(protocol::Locator) { co_return false; }

namespace {

QResult<std::string> tcp_link_config(const config::TransportLinkConf& link) {
  return TcpConfigurator().inspect_config(link.tcp);
}

}  // namespace

constinit const LinkKindRow kTcpLinkKindRow{
    .kind = LinkKind::Tcp,
    .protocol = "tcp",
    .is_reliable = &TcpLocatorInspector::is_reliable,
    .is_multicast = &TcpLocatorInspector::is_multicast,
    .make_unicast = &make_unicast_manager<LinkManagerUnicastTcp>,
    .configure = &tcp_link_config,
};

}  // namespace qurel::links
