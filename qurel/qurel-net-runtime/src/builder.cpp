#include <qurel/build_info.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/net/runtime/transport_events.hpp>
#include <qurel/protocol/hlc.hpp>
#include <qurel/shm/init.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/transport/transport_manager.hpp>

#include "plugins/loader.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

namespace {

struct BuildParts {
  std::unique_ptr<config::ExpandedConfig> config;
  std::shared_ptr<shm::ShmClientStorage> shm_clients;
  AdminSpaceStarter admin_space_starter;
  routing::HatFactory hat_factory;
  std::unique_ptr<plugin::PluginsManager> plugins_manager;
};

// Timestamping: the value for the node's mode, else the mode's default (a router keeps a
// clock, a peer or a client does not).
bool timestamping_enabled(const config::ExpandedConfig& config) {
  const std::optional<bool> set = config::for_mode(config->timestamping.enabled, config.mode());
  return set.value_or(config.mode() == protocol::WhatAmI::Router);
}

asio::awaitable<QResult<Runtime>> build_runtime(BuildParts parts) {
  config::ExpandedConfig& config = *parts.config;
  QLOG(debug, kRuntimeLog, "Qurel v1.9.0 built from commit {}", QUREL_SOURCE_COMMIT);
  const protocol::QurelIdProto qid = config.id();
  QLOG(info, kRuntimeLog, "Using QID: {}", qid);
  const protocol::WhatAmI whatami = config.mode();

  // Plug-ins load first: a required one that fails stops the build before anything that
  // needs closing exists.
  std::optional<plugin::PluginsManager> plugins;
  if (parts.plugins_manager) {
    plugins.emplace(std::move(*parts.plugins_manager));
  } else {
    QResult<plugin::PluginsManager> loaded = load_plugins(config.config());
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    plugins.emplace(std::move(*loaded));
  }

  std::shared_ptr<protocol::HLC> hlc;
  if (timestamping_enabled(config)) hlc = std::make_shared<protocol::HLC>(qid);

  QResult<routing::Gateway> gateway =
      routing::GatewayBuilder(config).hlc(hlc).hat_factory(std::move(parts.hat_factory)).build();
  if (!gateway) co_return std::unexpected(std::move(gateway.error()));

  auto handler = std::make_shared<RuntimeTransportEventHandler>();

  QResult<transport::TransportManagerBuilder> settings = co_await transport::TransportManagerBuilder::from_config(config);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  transport::TransportManagerBuilder manager_builder =
      std::move(*settings).bound_callback(bound_callback(config)).shm_reader(std::move(parts.shm_clients));
  QResult<transport::TransportManager> manager = std::move(manager_builder).build(handler);
  if (!manager) co_return std::unexpected(std::move(manager.error()));

  const bool shm_init =
      config->transport.shared_memory.enabled && config->transport.shared_memory.mode == config::ShmInitMode::Init;
  const bool adminspace = config->adminspace.enabled;
  std::optional<OwnedNonWildKeyExpr> namespace_ = config->namespace_;

  auto state = std::make_shared<RuntimeState>(RuntimeState::Parts{.qid = qid,
                                                                  .whatami = whatami,
                                                                  .gateway = std::move(*gateway),
                                                                  .config = LiveConfig(std::move(config)),
                                                                  .manager = *manager,
                                                                  .hlc = std::move(hlc),
                                                                  .namespace_ = std::move(namespace_),
                                                                  .plugins = std::move(*plugins)});
  const Runtime runtime(state);
  handler->set_runtime(runtime.downgrade());

  if (QResult<void> init = state->gateway().init_hats(state); !init) {
    // Nothing may survive a failed build: the manager's tasks end and the tables' cycles
    // (faces, strategies) break before the state goes.
    co_await state->manager().close();
    state->gateway().tables()->close();
    co_return std::unexpected(std::move(init.error()));
  }

  if (adminspace && parts.admin_space_starter) parts.admin_space_starter(runtime);
  if (QResult<void> started = start_plugins(runtime); !started) {
    // The plug-ins that did start are stopped with the rest.
    co_await state->close_inner();
    co_return std::unexpected(std::move(started.error()));
  }
  if (shm_init) {
    // The transport creates the globals on first use when this fails.
    if (QResult<void> initialised = shm::init(); !initialised) {
      QLOG(warn, kRuntimeLog, "Failed to initialise shared memory: {}", initialised.error());
    }
  }
  co_return runtime;
}

}  // namespace

RuntimeBuilder::RuntimeBuilder(config::Config config)
    : config_(std::make_unique<config::ExpandedConfig>(std::move(config).expanded())),
      hat_factory_(routing::hat::default_hat_factory()) {}
RuntimeBuilder::RuntimeBuilder(RuntimeBuilder&&) noexcept = default;
RuntimeBuilder& RuntimeBuilder::operator=(RuntimeBuilder&&) noexcept = default;
RuntimeBuilder::~RuntimeBuilder() = default;

RuntimeBuilder RuntimeBuilder::shm_clients(std::shared_ptr<shm::ShmClientStorage> clients) && {
  shm_clients_ = std::move(clients);
  return std::move(*this);
}

RuntimeBuilder RuntimeBuilder::admin_space_starter(AdminSpaceStarter starter) && {
  admin_space_starter_ = std::move(starter);
  return std::move(*this);
}

RuntimeBuilder RuntimeBuilder::hat_factory(routing::HatFactory factory) && {
  hat_factory_ = std::move(factory);
  return std::move(*this);
}

RuntimeBuilder RuntimeBuilder::plugins_manager(std::unique_ptr<plugin::PluginsManager> manager) && {
  plugins_manager_ = std::move(manager);
  return std::move(*this);
}

asio::awaitable<QResult<Runtime>> RuntimeBuilder::build() && {
  // Everything moves into the task's frame first: the builder is consumed.
  return build_runtime(BuildParts{.config = std::move(config_),
                                  .shm_clients = std::move(shm_clients_),
                                  .admin_space_starter = std::move(admin_space_starter_),
                                  .hat_factory = std::move(hat_factory_),
                                  .plugins_manager = std::move(plugins_manager_)});
}

WeakRuntime Runtime::downgrade() const { return WeakRuntime(state_); }

std::vector<protocol::Locator> Runtime::get_locators() const { return state_->get_locators(); }

task::CancellationToken Runtime::get_cancellation_token() const {
  return state_->task_controller().get_cancellation_token();
}

std::shared_ptr<IRuntime> Runtime::iruntime() const { return state_; }

IRuntime* Runtime::operator->() const { return state_.get(); }

std::optional<Runtime> WeakRuntime::upgrade() const {
  std::shared_ptr<RuntimeState> state = state_.lock();
  if (!state) return std::nullopt;
  return Runtime(std::move(state));
}

}  // namespace qurel::net::runtime
