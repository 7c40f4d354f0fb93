#include <qurel/links/rel_metadata.hpp>
#include <qurel/links/resolve.hpp>
#include <qurel/links/ws/ws_addr.hpp>
#include <qurel/links/ws/ws_locator_inspector.hpp>

namespace qurel::links {

asio::awaitable<QResult<SocketAddr>> get_ws_addr(std::string_view address) {
  QResult<std::vector<SocketAddr>> addrs = co_await get_socket_addrs(address);
  if (!addrs) {
    co_return std::unexpected(std::move(addrs.error()));
  }
  if (addrs->empty()) {
    co_return std::unexpected(QERR("Couldn't resolve WebSocket locator address: {}", address));
  }
  co_return addrs->front();
}

QResult<WsUrl> ws_url_of(std::string_view address, const SocketAddr& addr) {
  // A URL host has no place for an IPv6 zone: such an address cannot be named in a URL.
  if (addr.ip.is_v6() && addr.ip.to_v6().scope_id() != 0) {
    return std::unexpected(QERR("Couldn't resolve WebSocket locator address: {}: {}", address, "invalid IPv6 address"));
  }
  WsUrl url{.text = {}, .host = to_string(addr), .addr = addr};
  const std::string host = addr.ip.is_v6() ? fmt::format("[{}]", ip_to_string(addr.ip)) : ip_to_string(addr.ip);
  url.text = addr.port == 80 ? fmt::format("{}://{}/", WS_LOCATOR_PREFIX, host)
                             : fmt::format("{}://{}:{}/", WS_LOCATOR_PREFIX, host, addr.port);
  return url;
}

asio::awaitable<QResult<WsUrl>> get_ws_url(std::string_view address) {
  QResult<SocketAddr> addr = co_await get_ws_addr(address);
  if (!addr) {
    co_return std::unexpected(std::move(addr.error()));
  }
  co_return ws_url_of(address, *addr);
}

QResult<bool> WsLocatorInspector::is_reliable(const protocol::Locator& locator) {
  return is_reliable_unless_rel_says_otherwise(locator);
}

asio::awaitable<QResult<bool>> WsLocatorInspector::is_multicast(protocol::Locator) { co_return false; }

}  // namespace qurel::links
