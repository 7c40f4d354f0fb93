// LinkManagerMulticastUdp: opens UDP multicast links from "udp" endpoints whose address names
// a group. The endpoint's config part may set "bind", "iface", "join", "ttl" and "dscp".
// Each resolved group address is tried in turn; the first that sets up becomes the link.
// Thread safety: stateless; new_link may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_manager_multicast_trait.hpp>
#include <qurel/links/net.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

namespace qurel::links {

class LinkManagerMulticastUdp final : public LinkManagerMulticastTrait {
 public:
  // Errors: the resolver's; "Unknown DSCP argument: {}"; "Can not create a new UDP link bound
  // to {endpoint}: [one error per group address]" (["No UDP multicast addresses available"]
  // when the endpoint names no group).
  asio::awaitable<QResult<LinkMulticast>> new_link(protocol::EndPoint endpoint) override;
};

// The address the unicast socket of `group` binds to, chosen over `interfaces`: a concrete
// `bind` as it is; else the `bind` port (0 without it) with the IP of `iface` (an address, or
// the first of the group's family on the named interface), else of the first non-loopback
// address of the group's family on a multicast-capable interface, else the unspecified address
// of the group's family. Errors: the socket-address parser's ("invalid socket address
// syntax"); "Protocols must match: Cannot bind to IPv4 {} and join IPv6 {}" (and the converse);
// the interface lookup's.
QResult<SocketAddr> multicast_local_addr(const SocketAddr& group, std::optional<std::string_view> bind,
                                         std::optional<std::string_view> iface,
                                         const net::InterfaceList& interfaces);

}  // namespace qurel::links
