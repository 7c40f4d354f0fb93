// The "udp" row of the link-kind table: UdpLocatorInspector's answers, LinkManagerUnicastUdp
// and LinkManagerMulticastUdp (the only multicast kind). No link-config string.
// Thread safety: a constant.
#pragma once

#include <qurel/links/link_kind_row.hpp>

namespace qurel::links {

extern const LinkKindRow kUdpLinkKindRow;

}  // namespace qurel::links
