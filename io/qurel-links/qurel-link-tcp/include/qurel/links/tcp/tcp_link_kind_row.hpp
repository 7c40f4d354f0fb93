// The "tcp" row of the link-kind table: TcpLocatorInspector's answers, LinkManagerUnicastTcp,
// and TcpConfigurator's string of the link section's "tcp" part.
// Thread safety: a constant.
#pragma once

#include <qurel/links/link_kind_row.hpp>

namespace qurel::links {

extern const LinkKindRow kTcpLinkKindRow;

}  // namespace qurel::links
