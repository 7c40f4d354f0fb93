// Runtime, WeakRuntime and RuntimeBuilder: a node of the stack as one object.
//  - RuntimeBuilder: made from a configuration (expanded on the spot: a random node id when
//    none is set, peer when no mode is), given the shared-memory client storage and the
//    admin-space starter if the caller has them, then consumed by build(), which makes the
//    node: identity, clock, the plug-ins named in the configuration (loaded), routing gateway
//    and its strategies, transport manager (settings, authentication, bound callback) and live
//    configuration, and at last starts the plug-ins. Building binds no listener and opens no
//    transport.
//  - Runtime: a cheap shared handle on the runtime's state; the state lives while a handle
//    does. WeakRuntime: a handle that keeps nothing alive (upgrade() gives a Runtime while the
//    state lives). The transport event handler and the routing tables hold weak ones.
// The state owns the transport manager, whose transports hold their sessions, which hold a
// Runtime: that cycle is broken only by close_inner (close.hpp), which the session layer
// always runs.
// Thread safety: handles are values, copied freely between threads; every operation may be
// called from any thread.
#pragma once

#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qurel::config {
struct Config;
class ExpandedConfig;
}  // namespace qurel::config

namespace qurel::shm {
class ShmClientStorage;
}  // namespace qurel::shm

namespace qurel::task {
class CancellationToken;
}  // namespace qurel::task

namespace qurel::plugin {
class PluginsManager;
}  // namespace qurel::plugin

namespace qurel::net::runtime {

class RuntimeState;
class WeakRuntime;

class Runtime {
 public:
  explicit Runtime(std::shared_ptr<RuntimeState> state) : state_(std::move(state)) {}

  // Brings the built node into service by its role: listeners, connects to the configured
  // endpoints and multicast scouting; a router then pauses for scouting/delay, a peer waits
  // at most that long for its start conditions. Run once, right after build. Errors: the
  // first failing step's (nothing already started is undone), among them "No peer specified
  // and multicast scouting deactivated!" for a client with nothing to connect to,
  // transport::OpenTimedOut for listeners not all bound within listen/timeout_ms ("deadline has
  // elapsed") and for connects not done within connect/timeout_ms ("Unable to connect to any of
  // {}. Timeout!"), and transport::TransportClosed for a transport opened by a connect that
  // closed before its endpoint was recorded ("Transport closed right after opening").
  // Cancellation: at the current wait of the step under way (a listener's or a connect's
  // attempt or retry wait, the scouting, the router's pause, the peer's wait), ending with the
  // cancellation's exception; what the start did stays: the listeners it bound, the transports
  // it opened (a handshake under way ends as TransportManager::open_transport_unicast says) and
  // the background tasks it started (retried listeners and connectors, the scouting, the Hello
  // responder), which are the runtime's tasks: closing the runtime (close.hpp) ends them all.
  asio::awaitable<QResult<void>> start() const;

  WeakRuntime downgrade() const;
  // The locators the node listens on now.
  std::vector<protocol::Locator> get_locators() const;
  // A child token of the runtime's tasks: cancelled when the runtime closes.
  task::CancellationToken get_cancellation_token() const;
  // The state as the session layer holds it.
  std::shared_ptr<IRuntime> iruntime() const;
  IRuntime* operator->() const;

  const std::shared_ptr<RuntimeState>& state() const { return state_; }
  friend bool operator==(const Runtime& a, const Runtime& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<RuntimeState> state_;
};

class WeakRuntime {
 public:
  // A handle that never upgrades.
  WeakRuntime() = default;
  std::optional<Runtime> upgrade() const;

 private:
  friend class Runtime;
  explicit WeakRuntime(std::weak_ptr<RuntimeState> state) : state_(std::move(state)) {}

  std::weak_ptr<RuntimeState> state_;
};

// Starts the node's admin space on a built runtime; it reports nothing back.
using AdminSpaceStarter = std::function<void(const Runtime&)>;

class RuntimeBuilder {
 public:
  // Takes `config` and expands it.
  explicit RuntimeBuilder(config::Config config);
  RuntimeBuilder(RuntimeBuilder&&) noexcept;
  RuntimeBuilder& operator=(RuntimeBuilder&&) noexcept;
  ~RuntimeBuilder();

  // The storage shared-memory references are read over (replaces an earlier one).
  RuntimeBuilder shm_clients(std::shared_ptr<shm::ShmClientStorage> clients) &&;
  // Run on the built runtime when adminspace/enabled is set; none by default, so a runtime
  // built without a session runs no admin space (Session::new_ gives every runtime it builds
  // adminspace::start, qurel/api/admin_space.hpp).
  RuntimeBuilder admin_space_starter(AdminSpaceStarter starter) &&;
  // What makes each region's strategy (the real strategies, default_hat_factory, unless set).
  RuntimeBuilder hat_factory(routing::HatFactory factory) &&;
  // The node's plug-ins, already declared (and loaded as the caller saw fit), instead of those
  // of the configuration's "plugins" section; build() starts the loaded ones.
  RuntimeBuilder plugins_manager(std::unique_ptr<plugin::PluginsManager> manager) &&;

  // The runtime. Suspends only while the transport manager's settings read their files.
  // Errors, each leaving nothing behind (no manager, socket or task): an invalid "plugins"
  // entry, or a required plug-in that fails to load ("Plugin load failure: {}"); the
  // gateway's (a strategy the factory cannot make); the transport manager's settings and
  // construction, unchanged; a strategy's initialisation; a required plug-in that fails to
  // start, or any plug-in whose failure cannot be read (the runtime is closed again).
  // Cancellation: at the settings' file reads only, leaving nothing.
  asio::awaitable<QResult<Runtime>> build() &&;

 private:
  std::unique_ptr<config::ExpandedConfig> config_;
  std::shared_ptr<shm::ShmClientStorage> shm_clients_;
  AdminSpaceStarter admin_space_starter_;
  routing::HatFactory hat_factory_;
  std::unique_ptr<plugin::PluginsManager> plugins_manager_;  // null: load the configuration's
};

}  // namespace qurel::net::runtime
