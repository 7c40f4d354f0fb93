// The "tls" row of the link-kind table: TlsLocatorInspector's answers, LinkManagerUnicastTls,
// and TlsConfigurator's string of the link section's "tls" part.
// Thread safety: a constant.
#pragma once

#include <qurel/links/link_kind_row.hpp>

namespace qurel::links {

extern const LinkKindRow kTlsLinkKindRow;

}  // namespace qurel::links
