#include <qurel/links/ws/link_manager_unicast_ws.hpp>
#include <qurel/links/ws/ws_link_kind_row.hpp>
#include <qurel/links/ws/ws_locator_inspector.hpp>

namespace qurel::links {

constinit const LinkKindRow kWsLinkKindRow{
    .kind = LinkKind::Ws,
    .protocol = "ws",
    .is_reliable = &WsLocatorInspector::is_reliable,
    .is_multicast = &WsLocatorInspector::is_multicast,
    .make_unicast = &make_unicast_manager<LinkManagerUnicastWs>,
};

}  // namespace qurel::links
