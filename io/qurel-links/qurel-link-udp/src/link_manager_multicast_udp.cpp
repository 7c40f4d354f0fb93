#include <qurel/links/dscp.hpp>
#include <qurel/links/error_list.hpp>
#include <qurel/links/resolve.hpp>
#include <qurel/links/udp/link_manager_multicast_udp.hpp>
#include <qurel/links/udp/link_multicast_udp.hpp>
#include <qurel/links/udp/udp_addrs.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/parse_integer.hpp>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

namespace qurel::links {

namespace {

using asio::ip::udp;
using IpAddr = asio::ip::address;

IpAddr unspecified_like(const IpAddr& ip) {
  return ip.is_v6() ? IpAddr(asio::ip::address_v6::any()) : IpAddr(asio::ip::address_v4::any());
}

// The endpoint's settings for every group address.
struct MulticastConfig {
  std::optional<std::string_view> bind;
  std::optional<std::string_view> iface;
  std::optional<std::string_view> join;
  std::optional<std::string_view> ttl;
  std::optional<std::uint32_t> dscp;
};

// "{group}: {error}" for a socket call of the set-up.
QError group_error(const SocketAddr& group, std::string_view what) { return QERR("{}: {}", group, what); }

// The "|"-separated addresses of `join`, each of the group's family.
QResult<std::vector<IpAddr>> extra_groups(const SocketAddr& group, std::optional<std::string_view> join) {
  std::vector<IpAddr> out;
  if (!join) {
    return out;
  }
  std::string_view rest = *join;
  for (;;) {
    const std::size_t bar = rest.find('|');
    const std::string text(rest.substr(0, bar));
    boost::system::error_code ec;
    const IpAddr ip = asio::ip::make_address(text, ec);
    if (ec || ip.is_v6() != group.is_ipv6()) {
      return std::unexpected(group_error(group, fmt::format("invalid {} address syntax: {}",
                                                            group.is_ipv6() ? "IPv6" : "IPv4", text)));
    }
    out.push_back(ip);
    if (bar == std::string_view::npos) {
      return out;
    }
    rest.remove_prefix(bar + 1);
  }
}

// The set-up of one group address; a failure releases the sockets made so far.
asio::awaitable<QResult<LinkMulticast>> set_up_group(const SocketAddr& group, const MulticastConfig& config) {
  const QResult<net::InterfaceList> interfaces = net::read_interfaces();
  if (!interfaces) {
    co_return std::unexpected(group_error(group, interfaces.error().message()));
  }
  const QResult<SocketAddr> local = multicast_local_addr(group, config.bind, config.iface, *interfaces);
  if (!local) {
    co_return std::unexpected(local.error());
  }
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto fail = [&](std::string_view what) -> QResult<LinkMulticast> { return std::unexpected(group_error(group, what)); };

  udp::socket unicast(executor);
  unicast.open(local->udp().protocol(), ec);
  if (ec) co_return fail(ec.message());
  if (local->is_ipv6()) {
    const QResult<std::uint32_t> index = net::get_index_of_interface(*interfaces, local->ip);
    if (!index) co_return fail(index.error().message());
    unicast.set_option(asio::ip::multicast::outbound_interface(*index), ec);
  } else {
    unicast.set_option(asio::ip::multicast::outbound_interface(local->ip.to_v4()), ec);
  }
  if (ec) co_return fail(ec.message());
  unicast.bind(local->udp(), ec);
  if (ec) co_return fail(ec.message());
  if (config.dscp) {
    if (const std::error_code dscp_ec = set_dscp(unicast, *local, *config.dscp)) {
      co_return std::unexpected(QError(dscp_ec.message()));
    }
  }

  udp::socket multicast(executor);
  multicast.open(group.udp().protocol(), ec);
  if (ec) co_return fail(ec.message());
  multicast.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) co_return fail(ec.message());
  const int on = 1;
  if (::setsockopt(multicast.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    co_return fail(std::error_code(errno, std::system_category()).message());
  }
  multicast.bind(udp::endpoint(unspecified_like(group.ip), group.port), ec);
  if (ec) co_return fail(ec.message());

  const QResult<std::vector<IpAddr>> extra = extra_groups(group, config.join);
  if (group.is_ipv6()) {
    multicast.set_option(asio::ip::multicast::join_group(group.ip.to_v6(), 0), ec);
    if (ec) co_return fail(ec.message());
    if (!extra) co_return std::unexpected(extra.error());
    for (const IpAddr& ip : *extra) {
      multicast.set_option(asio::ip::multicast::join_group(ip.to_v6(), 0), ec);
      if (ec) co_return fail(ec.message());
    }
  } else if (local->is_ipv6()) {
    co_return std::unexpected(QERR("{}: unexpected IPv6 source address", ip_to_string(local->ip)));
  } else {
    multicast.set_option(asio::ip::multicast::join_group(group.ip.to_v4(), local->ip.to_v4()), ec);
    if (ec) co_return fail(ec.message());
    if (!extra) co_return std::unexpected(extra.error());
    for (const IpAddr& ip : *extra) {
      multicast.set_option(asio::ip::multicast::join_group(ip.to_v4(), local->ip.to_v4()), ec);
      if (ec) co_return fail(ec.message());
    }
  }

  if (config.ttl) {
    if (local->is_ipv6()) {
      QLOG(warn, "qurel::links::udp",
           "UDP multicast hop limit not supported for v6 socket: {}. The link is made without it; setting the hop "
           "limit of IPv6 multicast sockets is not built yet.",
           group);
    } else {
      // The parser's own words name what is wrong with the text.
      const QResult<std::uint64_t> ttl = protocol::parse_integer(*config.ttl, {.max = 0xffffffff});
      if (!ttl) {
        co_return std::unexpected(QERR("Can not parse TTL '{}' to a u32: {}", *config.ttl, ttl.error().message()));
      }
      const int value = static_cast<int>(*ttl);
      if (::setsockopt(unicast.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) != 0) {
        co_return std::unexpected(QERR("Can not set multicast TTL {} on {}: {}", *ttl, group,
                                       std::error_code(errno, std::system_category()).message()));
      }
    }
  }

  const udp::endpoint unicast_end = unicast.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  const udp::endpoint multicast_end = multicast.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  std::vector<IpAddr> local_ips;
  for (const net::Interface& interface : *interfaces) {
    local_ips.insert(local_ips.end(), interface.addresses.begin(), interface.addresses.end());
  }
  co_return LinkMulticast(std::make_shared<LinkMulticastUdp>(SocketAddr::from(unicast_end), std::move(unicast),
                                                             SocketAddr{group.ip, multicast_end.port()},
                                                             std::move(multicast), std::move(local_ips)));
}

}  // namespace

QResult<SocketAddr> multicast_local_addr(const SocketAddr& group, std::optional<std::string_view> bind,
                                         std::optional<std::string_view> iface,
                                         const net::InterfaceList& interfaces) {
  std::uint16_t port = 0;
  if (bind) {
    const std::optional<SocketAddr> bound = parse_socket_addr(*bind);
    if (!bound) {
      return std::unexpected(QError("invalid socket address syntax"));
    }
    if (!bound->is_ipv6() && group.is_ipv6()) {
      return std::unexpected(QERR("Protocols must match: Cannot bind to IPv4 {} and join IPv6 {}", *bound, group));
    }
    if (bound->is_ipv6() && !group.is_ipv6()) {
      return std::unexpected(QERR("Protocols must match: Cannot bind to IPv6 {} and join IPv4 {}", *bound, group));
    }
    if (!bound->ip.is_unspecified()) {
      return *bound;
    }
    port = bound->port;
  }
  auto same_family = [&](const IpAddr& ip) { return ip.is_v6() == group.is_ipv6(); };
  if (iface) {
    boost::system::error_code ec;
    const IpAddr ip = asio::ip::make_address(std::string(*iface), ec);
    if (!ec) {
      return SocketAddr{ip, port};
    }
    const QResult<std::vector<IpAddr>> addrs = net::get_unicast_addresses_of_interface(interfaces, *iface);
    if (!addrs) {
      return std::unexpected(addrs.error());
    }
    if (const auto it = std::find_if(addrs->begin(), addrs->end(), same_family); it != addrs->end()) {
      return SocketAddr{*it, port};
    }
  }
  const std::vector<IpAddr> candidates = net::get_unicast_addresses_of_multicast_interfaces(interfaces);
  const auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const IpAddr& ip) { return same_family(ip) && !ip.is_loopback(); });
  return SocketAddr{it != candidates.end() ? *it : unspecified_like(group.ip), port};
}

asio::awaitable<QResult<LinkMulticast>> LinkManagerMulticastUdp::new_link(protocol::EndPoint endpoint) {
  QResult<std::vector<SocketAddr>> addrs = co_await get_udp_addrs(endpoint.address());
  if (!addrs) {
    co_return std::unexpected(addrs.error());
  }
  const protocol::Parameters params = endpoint.config();
  MulticastConfig config{.bind = params.get("bind"),
                         .iface = params.get("iface"),
                         .join = params.get("join"),
                         .ttl = params.get("ttl"),
                         .dscp = std::nullopt};
  QResult<std::optional<std::uint32_t>> dscp = parse_dscp(params);
  if (!dscp) {
    co_return std::unexpected(dscp.error());
  }
  config.dscp = *dscp;
  std::vector<QError> errors;
  for (const SocketAddr& group : *addrs) {
    if (!is_multicast(group.ip)) {
      continue;
    }
    QResult<LinkMulticast> link = co_await set_up_group(group, config);
    if (link) {
      co_return std::move(*link);
    }
    errors.push_back(std::move(link.error()));
  }
  if (errors.empty()) {
    errors.push_back(QError("No UDP multicast addresses available"));
  }
  co_return std::unexpected(QERR("Can not create a new UDP link bound to {}: {}", endpoint, error_list(errors)));
}

}  // namespace qurel::links
