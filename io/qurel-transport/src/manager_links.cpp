// The manager's link managers (one per protocol and reliability, made on first use), its
// listeners and locators, and its close.
#include <qurel/links/link_registry.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/to_completion.hpp>
#include <qurel/transport/internal/shm/lazy_shm_provider.hpp>
#include <qurel/transport/transport_errors.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "manager.hpp"
#include "multicast/transport.hpp"
#include "unicast/transport_unicast_inner.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kListenersLog = "qurel::transport::manager";
// How long the manager's close waits for its tasks (handshakes, transports' closing tasks).
constexpr std::chrono::seconds kTasksEndTimeout{10};

using Inner = std::shared_ptr<TransportManagerInner>;

asio::awaitable<QResult<links::LinkManagerUnicast>> link_manager_of(Inner inner, protocol::EndPoint endpoint) {
  const QResult<links::LinkKind> kind = supported_kind(*inner->config, endpoint);
  if (!kind) co_return std::unexpected(kind.error());
  // Held until the new manager is in: concurrent listens and opens of one key make one.
  auto table = co_await inner->state.unicast.protocols->lock();
  QResult<LinkKey> key = LinkKey::from(endpoint);
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (auto found = table->find(*key); found != table->end()) co_return found->second;
  QResult<links::LinkManagerUnicast> made = links::LinkManagerBuilderUnicast::make(inner->new_unicast_link_sender, endpoint);
  if (!made) co_return std::unexpected(std::move(made.error()));
  table->emplace(std::move(*key), *made);
  co_return *made;
}

// Whether incoming peers must prove who they are: a user/password dictionary or a public key.
asio::awaitable<bool> authenticates_peers(const establishment::ext::auth::Auth& auth) {
  if (auth.pubkey()) co_return true;
  if (!auth.usrpwd()) co_return false;
  auto usrpwd = co_await auth.usrpwd()->read();
  co_return usrpwd->dictionary_size() > 0;
}

asio::awaitable<QResult<protocol::Locator>> listen_unicast(Inner inner, protocol::EndPoint endpoint) {
  protocol::Locator locator = endpoint.to_locator();
  const QResult<bool> multicast = co_await links::LocatorInspector::is_multicast(std::move(locator));
  if (!multicast) co_return std::unexpected(multicast.error());
  if (*multicast) {
    co_return std::unexpected(QERR("Can not listen on unicast endpoint with a multicast endpoint: {}.", endpoint));
  }
  QResult<links::LinkManagerUnicast> manager = co_await link_manager_of(inner, endpoint);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  QResult<protocol::EndPoint> merged = merged_endpoint(*inner->config, endpoint);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  QResult<protocol::Locator> listening = co_await (*manager)->new_listener(std::move(*merged));
  if (!listening) co_return listening;
  // The WebSocket server handshake checks no origin: refusing browsers would break browser
  // clients, so the node is only told what its listener admits.
  const bool is_ws = links::link_kind_try_from(endpoint) == links::LinkKind::Ws;
  bool authenticated = true;
  if (is_ws) authenticated = co_await authenticates_peers(inner->state.unicast.authenticator);
  if (!authenticated) {
    QLOG(warn, kListenersLog,
         "WebSocket listener on {} without authentication: a web page opened in a browser on this machine or "
         "network can connect to it and complete the handshake. Configure transport/auth (a user/password "
         "dictionary or a public key) to refuse unknown peers.",
         *listening);
  }
  co_return listening;
}

asio::awaitable<QResult<protocol::Locator>> listen(Inner inner, protocol::EndPoint endpoint) {
  protocol::Locator locator = endpoint.to_locator();
  const QResult<bool> multicast = co_await links::LocatorInspector::is_multicast(std::move(locator));
  if (!multicast) co_return std::unexpected(multicast.error());
  if (*multicast) co_return co_await add_listener_multicast(std::move(inner), std::move(endpoint));
  co_return co_await listen_unicast(std::move(inner), std::move(endpoint));
}

asio::awaitable<std::vector<protocol::Locator>> locators_unicast(Inner inner) {
  std::vector<protocol::Locator> out;
  // Held while the managers answer, so no manager comes or goes meanwhile.
  auto table = co_await inner->state.unicast.protocols->lock();
  for (const auto& [key, manager] : *table) {
    std::vector<protocol::Locator> locators = co_await manager->get_locators();
    out.insert(out.end(), std::make_move_iterator(locators.begin()), std::make_move_iterator(locators.end()));
  }
  co_return out;
}

// Takes every transport out of the table and closes it with GENERIC; failures are ignored.
// With `closing` the table takes no new transport from then on.
asio::awaitable<void> close_unicast_transports(const Inner& inner, bool closing) {
  const TransportUnicastTable::Map transports = co_await inner->state.unicast.transports->take_all(closing);
  for (const auto& [qid, transport] : transports) {
    const QResult<void> closed = co_await transport->close(message::close_reason::kGeneric);
    (void)closed;
  }
}

// `closing`: the manager's own close, after which no transport may be made (the first sweep
// marks the table); without it a later open or accept makes transports again.
asio::awaitable<void> clear_unicast(Inner inner, bool closing) {
  QLOG(trace, kListenersLog, "TransportManagerUnicast::clear()");
  LinkManagerTable managers;
  {
    auto table = co_await inner->state.unicast.protocols->lock();
    managers.swap(*table);
  }
  // The transports close while their listeners still run: a link a UDP listener accepted
  // writes through the listener's socket, so after the listener went its transport's Close
  // could not reach the peer, which would learn of the end only when its lease ran out.
  co_await close_unicast_transports(inner, closing);
  for (const auto& [key, manager] : managers) {
    std::vector<protocol::EndPoint> listeners = co_await manager->get_listeners();
    for (const protocol::EndPoint& listener : listeners) {
      const QResult<void> deleted = co_await manager->del_listener(listener);
      (void)deleted;
    }
  }
  // Transports of links accepted while the first ones closed (none once the table is closing).
  co_await close_unicast_transports(inner, false);
}

// True when every task of `controller` ended within `timeout`: its own wait has no bound.
asio::awaitable<bool> terminate_tasks(std::shared_ptr<task::TaskController> controller,
                                      std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  auto [order, terminate_failure, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, controller->terminate_all_async(), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)terminate_failure;
  (void)timer_error;
  co_return order[0] == 0;
}

// Every group transport, taken out of the table first (each close then finds its entry
// gone, which it logs at trace level), and every group link manager. The table is marked
// closing in the same step: an open that has not inserted yet is refused.
asio::awaitable<void> clear_multicast(Inner inner) {
  QLOG(trace, kListenersLog, "TransportManagerMulticast::clear()");
  TransportMulticastTable transports;
  {
    auto table = co_await inner->state.multicast.transports->lock();
    transports = table->take_all(true);
    auto protocols = co_await inner->state.multicast.protocols->lock();
    protocols->clear();
  }
  for (const auto& [locator, transport] : transports) co_await transport->close(message::close_reason::kGeneric);
}

asio::awaitable<void> close_manager(Inner inner) {
  co_await clear_unicast(inner, true);
  co_await clear_multicast(inner);
  if (!co_await terminate_tasks(inner->task_controller, kTasksEndTimeout)) {
    QLOG(warn, kListenersLog, "Some tasks of the transport manager did not end within {} s", kTasksEndTimeout.count());
  }
}

}  // namespace

QError manager_closed_error(std::string_view denied) {
  return QError::of(ManagerClosed{}, fmt::format("The transport manager is closed. Denying new {}", denied));
}

QResult<links::LinkKind> supported_kind(const TransportManagerConfig& config, const protocol::EndPoint& endpoint) {
  const links::LinkKind kind = QTRY(links::link_kind_try_from(endpoint));
  if (std::find(config.protocols.begin(), config.protocols.end(), kind) == config.protocols.end()) {
    return std::unexpected(QError::of(UnsupportedProtocol{},
                                      fmt::format("Unsupported protocol: {}. Supported protocols are: {}",
                                                  endpoint.protocol(), protocols_text(config.protocols))));
  }
  return kind;
}

// The kind's link configuration with the endpoint's own "#" keys over it.
QResult<protocol::EndPoint> merged_endpoint(const TransportManagerConfig& config, const protocol::EndPoint& endpoint) {
  const links::LinkKind kind = QTRY(links::link_kind_try_from(endpoint));
  const auto found = config.link_configs.find(kind);
  if (found == config.link_configs.end()) return endpoint;
  protocol::Parameters merged = protocol::Parameters::owned(found->second);
  const protocol::Parameters own = endpoint.config();
  std::vector<protocol::ParameterEntry> entries;
  for (const protocol::ParameterEntry& entry : own.iter()) entries.push_back(entry);
  merged.extend_from_iter(entries);
  const protocol::Parameters metadata = endpoint.metadata();
  return protocol::EndPoint::create(endpoint.protocol(), endpoint.address(), metadata.as_str(), merged.as_str());
}

QResult<LinkKey> LinkKey::from(const protocol::EndPoint& endpoint) {
  const bool reliable = QTRY(links::LocatorInspector::is_reliable(endpoint.to_locator()));
  return LinkKey{std::string(endpoint.protocol()),
                 reliable ? protocol::Reliability::Reliable : protocol::Reliability::BestEffort};
}

std::size_t LinkKeyHash::operator()(const LinkKey& key) const noexcept {
  return std::hash<std::string_view>()(key.protocol) ^
         (static_cast<std::size_t>(key.reliability) * 0x9e3779b97f4a7c15ULL);
}

asio::awaitable<QResult<std::shared_ptr<links::LinkManagerUnicastTrait>>> TransportManager::new_link_manager_unicast(
    protocol::EndPoint endpoint) const {
  return link_manager_of(inner_, std::move(endpoint));
}

asio::awaitable<QResult<protocol::Locator>> TransportManager::add_listener(protocol::EndPoint endpoint) const {
  return listen(inner_, std::move(endpoint));
}

asio::awaitable<QResult<protocol::Locator>> TransportManager::add_listener_unicast(protocol::EndPoint endpoint) const {
  return listen_unicast(inner_, std::move(endpoint));
}

std::optional<ProviderLookup> TransportManager::shm_provider() const {
  if (!inner_->state.shm_context || !inner_->state.shm_context->provider()) return std::nullopt;
  return inner_->state.shm_context->provider()->try_get_provider();
}

std::vector<protocol::Locator> TransportManager::get_locators() const {
  // Blocking sections: on a current-thread runtime they stop the process.
  std::vector<protocol::Locator> out = runtime::block_in_place(runtime::QRuntime::Net, locators_unicast(inner_));
  std::vector<protocol::Locator> groups =
      runtime::block_in_place(runtime::QRuntime::Net, transport::get_locators_multicast(inner_->state.multicast));
  out.insert(out.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
  return out;
}

asio::awaitable<std::vector<protocol::Locator>> TransportManager::get_locators_multicast() const {
  return transport::get_locators_multicast(inner_->state.multicast);
}

asio::awaitable<QResult<protocol::Locator>> TransportManager::add_listener_multicast(protocol::EndPoint endpoint) const {
  return transport::add_listener_multicast(inner_, std::move(endpoint));
}

asio::awaitable<QResult<TransportMulticast>> TransportManager::open_transport_multicast(
    protocol::EndPoint endpoint) const {
  return transport::open_transport_multicast(inner_, std::move(endpoint));
}

asio::awaitable<QResult<std::shared_ptr<links::LinkManagerMulticastTrait>>> TransportManager::new_link_manager_multicast(
    protocol::EndPoint endpoint) const {
  return transport::new_link_manager_multicast(inner_, std::move(endpoint));
}

asio::awaitable<std::vector<protocol::Locator>> TransportManager::get_locators_unicast() const {
  return locators_unicast(inner_);
}

// Both run to their end once started: a close cut short would have taken the link managers
// out of their table without stopping their listeners.
asio::awaitable<void> TransportManager::close_unicast() const {
  return task::to_completion(clear_unicast(inner_, false));
}

asio::awaitable<void> TransportManager::close() const { return task::to_completion(close_manager(inner_)); }

}  // namespace qurel::transport
