#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/net.hpp>
#include <qurel/runtime/runtime.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace qurel::links {

namespace detail {

struct ListenerUnicastIP {
  // Tells this registration from a later one under the same address.
  std::uint64_t id;
  protocol::EndPoint endpoint;
  task::CancellationToken token;
  runtime::TaskHandle<QResult<void>> handle;
};

struct ListenerMap {
  mutable std::shared_mutex mutex;
  std::unordered_map<SocketAddr, ListenerUnicastIP> listeners;
  std::uint64_t next_id = 0;
};

}  // namespace detail

namespace {

// Runs the accept task, then removes its own entry: a later listener registered under the
// same address (with another token) stays.
asio::awaitable<QResult<void>> run_and_unregister(std::shared_ptr<detail::ListenerMap> map, SocketAddr address,
                                                  std::uint64_t id, asio::awaitable<QResult<void>> task) {
  // Never run inline in add_listener's thread, which holds the map's lock.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  QResult<void> result = co_await std::move(task);
  std::unique_lock lock(map->mutex);
  auto it = map->listeners.find(address);
  if (it != map->listeners.end() && it->second.id == id) {
    map->listeners.erase(it);
  }
  co_return result;
}

}  // namespace

ListenersUnicastIP::ListenersUnicastIP() : map_(std::make_shared<detail::ListenerMap>()) {}

ListenersUnicastIP::~ListenersUnicastIP() = default;

QResult<void> ListenersUnicastIP::add_listener(protocol::EndPoint endpoint, SocketAddr address,
                                               asio::awaitable<QResult<void>> task, task::CancellationToken token) {
  std::optional<detail::ListenerUnicastIP> replaced;
  {
    // Spawned under the lock, so the task's own removal always comes after this insertion.
    std::unique_lock lock(map_->mutex);
    const std::uint64_t id = map_->next_id++;
    auto handle = runtime::spawn(runtime::QRuntime::Acc, run_and_unregister(map_, address, id, std::move(task)));
    auto it = map_->listeners.find(address);
    if (it != map_->listeners.end()) {
      replaced.emplace(std::move(it->second));
      map_->listeners.erase(it);
    }
    map_->listeners.emplace(address, detail::ListenerUnicastIP{id, std::move(endpoint), std::move(token), std::move(handle)});
  }
  return {};
}

asio::awaitable<QResult<void>> ListenersUnicastIP::del_listener(SocketAddr address) {
  std::optional<detail::ListenerUnicastIP> entry;
  {
    std::unique_lock lock(map_->mutex);
    auto it = map_->listeners.find(address);
    if (it != map_->listeners.end()) {
      entry.emplace(std::move(it->second));
      map_->listeners.erase(it);
    }
  }
  if (!entry) {
    co_return std::unexpected(QERR("Can not delete the listener because it has not been found: {}", address));
  }
  entry->token.cancel();
  QResult<QResult<void>> joined = co_await entry->handle.join();
  if (!joined) {
    co_return std::unexpected(joined.error());
  }
  co_return *joined;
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

std::vector<protocol::EndPoint> ListenersUnicastIP::get_endpoints() const {
  std::shared_lock lock(map_->mutex);
  std::vector<protocol::EndPoint> out;
  out.reserve(map_->listeners.size());
  for (const auto& [address, listener] : map_->listeners) {
    out.push_back(listener.endpoint);
  }
  return out;
}

std::vector<protocol::Locator> ListenersUnicastIP::get_locators() const {
  std::shared_lock lock(map_->mutex);
  std::vector<protocol::Locator> out;
  for (const auto& [address, listener] : map_->listeners) {
    const protocol::EndPoint& endpoint = listener.endpoint;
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
