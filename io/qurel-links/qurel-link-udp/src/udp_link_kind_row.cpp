#include <qurel/links/udp/link_manager_multicast_udp.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp/udp_link_kind_row.hpp>
#include <qurel/links/udp/udp_locator_inspector.hpp>

namespace qurel::links {

namespace {

QResult<LinkManagerMulticast> make_udp_multicast_manager() { return std::make_shared<LinkManagerMulticastUdp>(); }

}  // namespace

constinit const LinkKindRow kUdpLinkKindRow{
    .kind = LinkKind::Udp,
    .protocol = "udp",
    .is_reliable = &UdpLocatorInspector::is_reliable,
    .is_multicast = &UdpLocatorInspector::is_multicast,
    .make_unicast = &make_unicast_manager<LinkManagerUnicastUdp>,
    .make_multicast = &make_udp_multicast_manager,
};

}  // namespace qurel::links
