#include <qurel/links/unixsock_stream/link_manager_unicast_unix_socket_stream.hpp>
#include <qurel/links/unixsock_stream/unix_sock_stream_locator_inspector.hpp>
#include <qurel/links/unixsock_stream/unixsock_stream_link_kind_row.hpp>

namespace qurel::links {

constinit const LinkKindRow kUnixsockStreamLinkKindRow{
    .kind = LinkKind::UnixsockStream,
    .protocol = "unixsock-stream",
    .is_reliable = &UnixSockStreamLocatorInspector::is_reliable,
    .is_multicast = &UnixSockStreamLocatorInspector::is_multicast,
    .make_unicast = &make_unicast_manager<LinkManagerUnicastUnixSocketStream>,
};

}  // namespace qurel::links
