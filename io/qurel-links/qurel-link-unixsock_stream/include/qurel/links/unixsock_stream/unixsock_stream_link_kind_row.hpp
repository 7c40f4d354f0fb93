// The "unixsock-stream" row of the link-kind table: UnixSockStreamLocatorInspector's answers
// and LinkManagerUnicastUnixSocketStream. No link-config string.
// Thread safety: a constant.
#pragma once

#include <qurel/links/link_kind_row.hpp>

namespace qurel::links {

extern const LinkKindRow kUnixsockStreamLinkKindRow;

}  // namespace qurel::links
