// The "ws" row of the link-kind table: WsLocatorInspector's answers and LinkManagerUnicastWs
// (with its default handshake time limit). No link-config string.
// Thread safety: a constant.
#pragma once

#include <qurel/links/link_kind_row.hpp>

namespace qurel::links {

extern const LinkKindRow kWsLinkKindRow;

}  // namespace qurel::links
