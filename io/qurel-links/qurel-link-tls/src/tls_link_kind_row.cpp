#include <qurel/config/sections/transport_link.hpp>
#include <qurel/links/tls/link_manager_unicast_tls.hpp>
#include <qurel/links/tls/tls_configurator.hpp>
#include <qurel/links/tls/tls_link_kind_row.hpp>
#include <qurel/links/tls/tls_locator_inspector.hpp>

namespace qurel::links {

namespace {

QResult<std::string> tls_link_config(const config::TransportLinkConf& link) {
  return TlsConfigurator().inspect_config(link.tls);
}

}  // namespace

constinit const LinkKindRow kTlsLinkKindRow{
    .kind = LinkKind::Tls,
    .protocol = "tls",
    .is_reliable = &TlsLocatorInspector::is_reliable,
    .is_multicast = &TlsLocatorInspector::is_multicast,
    .make_unicast = &make_unicast_manager<LinkManagerUnicastTls>,
    .configure = &tls_link_config,
};

}  // namespace qurel::links
