#include <qurel/links/resolve.hpp>
#include <qurel/links/udp/udp_addrs.hpp>
#include <qurel/links/udp/udp_locator_inspector.hpp>
#include <qurel/links/rel_metadata.hpp>
#include <qurel/result/assert.hpp>

#include <algorithm>

namespace qurel::links {

asio::awaitable<QResult<std::vector<SocketAddr>>> get_udp_addrs(std::string_view address) {
  co_return co_await get_socket_addrs(address);
}

protocol::Locator socket_addr_to_udp_locator(const SocketAddr& addr) {
  QResult<protocol::Locator> locator = protocol::Locator::create("udp", to_string(addr), "");
  QUREL_ASSERT(locator.has_value(), "a socket address always makes a udp locator");
  return std::move(*locator);
}

QResult<bool> UdpLocatorInspector::is_reliable(const protocol::Locator& locator) {
  // Unlike the stream links, a datagram link is best effort unless "rel" says otherwise.
  if (!locator.metadata().get("rel")) {
    return false;
  }
  return is_reliable_unless_rel_says_otherwise(locator);
}

asio::awaitable<QResult<bool>> UdpLocatorInspector::is_multicast(protocol::Locator locator) {
  QResult<std::vector<SocketAddr>> addrs = co_await get_udp_addrs(locator.address());
  if (!addrs) {
    co_return std::unexpected(addrs.error());
  }
  co_return std::any_of(addrs->begin(), addrs->end(), [](const SocketAddr& a) { return links::is_multicast(a.ip); });
}

}  // namespace qurel::links
