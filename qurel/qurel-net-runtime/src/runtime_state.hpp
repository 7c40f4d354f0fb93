// RuntimeState: the state behind every Runtime handle, private to the library. It is the
// session layer's IRuntime and the routing layers' RuntimeHandle.
// Members are declared in the reverse of their teardown order (C++ destroys members in
// reverse declaration order): on the state's destruction the plug-ins go first (their code
// may still reach the node), then the identity, the gateway, the live configuration, the
// transport manager, the handler and locator lists, the clock, the task controller, the start
// conditions, the namespace and the span's field.
// Thread safety: every member may be called from any thread; the mutable fields name their
// lock.
#pragma once

#include <qurel/config/config.hpp>
#include <qurel/config/notifier.hpp>
#include <qurel/keyexpr/owned_nonwild_keyexpr.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/plugin/manager.hpp>
#include <qurel/sync/async_mutex.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/sync/rw_lock.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace qurel::net::runtime {

inline constexpr std::string_view kRuntimeLog = "qurel::net::runtime";

class RuntimeState final : public IRuntime, public routing::RuntimeHandle {
 public:
  struct Parts {
    protocol::QurelIdProto qid;
    protocol::WhatAmI whatami;
    routing::Gateway gateway;
    LiveConfig config;
    transport::TransportManager manager;
    std::shared_ptr<protocol::HLC> hlc;
    std::optional<OwnedNonWildKeyExpr> namespace_;
    plugin::PluginsManager plugins;
  };
  explicit RuntimeState(Parts parts);
  ~RuntimeState() override;
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // ---- IRuntime (qid, whatami and get_locators serve RuntimeHandle too).
  std::shared_ptr<protocol::HLC> hlc() const override { return hlc_; }
  protocol::QurelIdProto qid() const override { return qid_; }
  protocol::WhatAmI whatami() const override { return whatami_; }
  std::uint32_t next_id() override { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  bool is_closed() const override;
  std::optional<protocol::Timestamp> new_timestamp() override;
  std::vector<protocol::Locator> get_locators() const override;
  std::vector<protocol::QurelIdProto> get_qids(protocol::WhatAmI role) const override;
  void new_handler(std::shared_ptr<transport::TransportEventHandler> handler) override;
  ShmProviderStatus get_shm_provider() const override;
  std::vector<info::Transport> get_transports() const override;
  std::vector<info::Transport> get_transports_blocking() const override;
  std::vector<info::Link> get_links(const std::optional<info::Transport>& transport) const override;
  std::pair<std::size_t, std::shared_ptr<primitives::Primitives>> new_primitives(
      std::shared_ptr<primitives::EPrimitives> session) override;
  MatchingStatus matching_status_remote(keyexpr key_expr, Locality destination, MatchingStatusType kind,
                                        std::size_t face_id) const override;
  config::GenericConfig get_config() const override;

  // ---- RuntimeHandle.
  config::ExpandedConfig config() const override;
  task::TaskController& task_controller() override { return task_controller_; }
  std::shared_ptr<net_protocol::StartConditions> start_conditions() const override { return start_conditions_; }
  // True without connecting when `qid` is this node or already reachable (a unicast
  // transport, a multicast transport it is a peer of, or one whose group is among
  // `locators`); otherwise connect's result.
  asio::awaitable<bool> connect_peer(protocol::QurelIdProto qid, std::vector<protocol::Locator> locators) override;
  asio::awaitable<std::optional<transport::TransportUnicast>> get_transport_unicast(
      protocol::QurelIdProto qid) override;

  // ---- Connecting to discovered nodes (src/orchestrator/connect_scouted.cpp).
  // Opens one link per link class (orchestrator/scouting.hpp) among `locators` that are not
  // configured connect endpoints of this node's role, in order; true when a unicast transport
  // to `qid` exists afterwards. False at once while another connect for `qid` runs, or when
  // every locator is a configured one. Failures are logged, never returned. Cancellation:
  // stops at the current open (as the transport manager's); `qid` leaves the pending set.
  asio::awaitable<bool> connect(protocol::QurelIdProto qid, std::vector<protocol::Locator> locators);
  // The set of qids a connect runs for: insertion reports whether `qid` was absent.
  bool insert_pending_connection(protocol::QurelIdProto qid);
  void remove_pending_connection(protocol::QurelIdProto qid);

  // ---- The runtime's own parts.
  const transport::TransportManager& manager() const { return manager_; }
  routing::Gateway& gateway() { return gateway_; }
  const LiveConfig& live_config() const { return config_; }
  // The field of the "rt" span.
  const std::string& qid_text() const { return qid_text_; }
  // Calls `f` with every registered handler, in registration order, under the list's read
  // lock.
  template <class F>
  void for_each_handler(F&& f) const {
    auto handlers = transport_handlers_.read(kHandlersPoisoned);
    for (const std::shared_ptr<transport::TransportEventHandler>& h : *handlers) f(h);
  }

  // Replaces the locator list with `locators`, logging each as the node's address, under
  // the list's write lock.
  void publish_locators(std::vector<protocol::Locator> locators);
  // Held by a locator refresh from gathering to publishing, so that a list gathered earlier
  // never replaces a later one.
  sync::AsyncMutex<std::monostate>& locators_refresh() { return locators_refresh_; }

  // Calls `f` with the plug-in manager under its lock, held for the whole call, calls into
  // plug-ins included. Lock order: the live configuration's lock may be held when this is
  // called (a configuration check), never taken inside `f`.
  template <class F>
  decltype(auto) with_plugins(F&& f) {
    auto plugins = plugins_.lock(kPluginsPoisoned);
    return std::forward<F>(f)(*plugins);
  }

  // Started plug-ins (they stop: what they hold of the node goes), tasks, transport manager,
  // handler list, routing tables, in this order; a second call does nothing.
  asio::awaitable<void> close_inner();

 private:
  static constexpr std::string_view kHandlersPoisoned = "the runtime's handler list lock is never poisoned";
  static constexpr std::string_view kLocatorsPoisoned = "the runtime's locator list lock is never poisoned";
  static constexpr std::string_view kPluginsPoisoned = "the runtime's plug-in manager lock is never poisoned";
  static constexpr std::string_view kPendingPoisoned = "the runtime's pending connections lock is never poisoned";

  info::ListedPeers all_peers(bool blocking_listings) const;

  // ---- Constant after build (torn down last).
  const std::string qid_text_;
  const std::optional<OwnedNonWildKeyExpr> namespace_;
  const std::shared_ptr<net_protocol::StartConditions> start_conditions_;
  // Its token cancelled is the runtime's closed state.
  task::TaskController task_controller_;
  const std::shared_ptr<protocol::HLC> hlc_;
  // Replaced whole once the listeners are bound.
  mutable sync::RwLock<std::vector<protocol::Locator>> locators_;
  sync::AsyncMutex<std::monostate> locators_refresh_;
  mutable sync::RwLock<std::vector<std::shared_ptr<transport::TransportEventHandler>>> transport_handlers_;
  const transport::TransportManager manager_;
  // Held only to insert or remove one qid, never across a wait.
  sync::Mutex<std::set<protocol::QurelIdProto>> pending_connections_;
  // Its own mutexes.
  const LiveConfig config_;
  routing::Gateway gateway_;
  std::atomic<std::uint32_t> next_id_{1};
  // Set once close_inner begins; a second close does nothing.
  std::atomic<bool> closing_{false};
  const protocol::WhatAmI whatami_;
  const protocol::QurelIdProto qid_;
  // Filled before the runtime exists; every use after holds the lock (plug-in code included).
  sync::Mutex<plugin::PluginsManager> plugins_;
};

}  // namespace qurel::net::runtime
