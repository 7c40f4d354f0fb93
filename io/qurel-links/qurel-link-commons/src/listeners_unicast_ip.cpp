#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/net.hpp>

#include <boost/asio/ip/address.hpp>

namespace qurel::links {

ListenersUnicastIP::ListenersUnicastIP() = default;

ListenersUnicastIP::~ListenersUnicastIP() = default;

QResult<void> ListenersUnicastIP::add_listener(protocol::EndPoint endpoint, SocketAddr address,
                                               asio::awaitable<QResult<void>> task, task::CancellationToken token) {
  table_.add(address, std::move(endpoint), std::move(task), std::move(token));
  return {};
}

asio::awaitable<QResult<void>> ListenersUnicastIP::del_listener(SocketAddr address) {
  co_return co_await table_.remove(address);
}

asio::awaitable<std::expected<void, std::vector<QError>>> ListenersUnicastIP::del_first_of(
    std::vector<SocketAddr> addrs) {
  std::vector<QError> errors;
  for (const SocketAddr& addr : addrs) {
    if (is_multicast(addr.ip)) {
      continue;
    }
    QResult<void> deleted = co_await del_listener(addr);
    if (deleted) {
      co_return std::expected<void, std::vector<QError>>{};
    }
    errors.push_back(std::move(deleted.error()));
  }
  co_return std::unexpected(std::move(errors));
}

std::vector<protocol::EndPoint> ListenersUnicastIP::get_endpoints() const { return table_.endpoints(); }

std::vector<protocol::Locator> ListenersUnicastIP::get_locators() const {
  std::vector<protocol::Locator> out;
  for (const auto& [address, endpoint] : table_.entries()) {
    if (!address.ip.is_unspecified()) {
      out.push_back(endpoint.to_locator());
      continue;
    }
    const protocol::Parameters config = endpoint.config();
    const std::optional<std::string_view> iface = config.get("iface");
    const std::vector<asio::ip::address> ips =
        address.ip.is_v4() ? net::get_ipv4_ipaddrs(iface) : net::get_ipv6_ipaddrs(iface);
    const protocol::Parameters metadata = endpoint.metadata();
    for (const asio::ip::address& ip : ips) {
      // Skipped when the expanded address makes the locator too long to be valid.
      QResult<protocol::Locator> locator =
          protocol::Locator::create(endpoint.protocol(), to_string(SocketAddr{ip, address.port}), metadata.as_str());
      if (locator) {
        out.push_back(std::move(*locator));
      }
    }
  }
  return out;
}

}  // namespace qurel::links
