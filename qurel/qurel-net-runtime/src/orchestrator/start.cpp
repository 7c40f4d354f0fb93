// Start-up by the node's role: the settings copied out with their defaults, then listeners,
// connects, scouting and, for a peer, the wait for its start conditions.
#include <qurel/log/log.hpp>
#include <qurel/task/race.hpp>

#include "orchestrator/orchestrator.hpp"
#include "orchestrator/scouting_entry.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

namespace {

// What a start reads of the configuration, copied under its lock, the defaults applied.
struct StartSettings {
  std::vector<protocol::EndPoint> listen_endpoints;
  std::vector<protocol::EndPoint> connect_endpoints;
  bool scouting = true;
  ScoutingSettings scout;
  std::chrono::milliseconds delay{500};
  bool connect_scouted = true;
  // Routers and peers only.
  std::optional<net_protocol::AutoConnect> autoconnect;
};

StartSettings start_settings(const Runtime& runtime) {
  const RuntimeState& state = *runtime.state();
  const auto locked = state.live_config().lock();
  const config::Config& config = locked->config();
  const protocol::WhatAmI mode = locked->mode();
  const config::ScoutingMulticastConf& multicast = config.scouting.multicast;
  StartSettings s;
  s.listen_endpoints = config::for_mode(config.listen.endpoints, mode).value_or(config::EndPoints{});
  s.connect_endpoints = config::for_mode(config.connect.endpoints, mode).value_or(config::EndPoints{});
  s.scouting = multicast.enabled.value_or(true);
  // Unset answers Scouts in every mode, clients included.
  s.scout.listen = config::for_mode(multicast.listen, mode).value_or(true);
  s.scout.address = multicast.address.value_or(config::SocketAddress::parse("224.0.0.224:7446").value());
  s.scout.interface = multicast.interface.value_or("auto");
  s.scout.ttl = multicast.ttl.value_or(1);
  s.scout.timeout = std::chrono::milliseconds(config.scouting.timeout.value_or(3000));
  s.scout.client_autoconnect = config::for_mode(multicast.autoconnect, mode).value_or(protocol::WhatAmIMatcher::all());
  s.delay = std::chrono::milliseconds(config.scouting.delay.value_or(500));
  s.connect_scouted = config.open.return_conditions.connect_scouted.value_or(true);
  if (mode != protocol::WhatAmI::Client) {
    s.autoconnect = net_protocol::AutoConnect::multicast(config, state.whatami(), state.qid());
  }
  return s;
}

// Listeners, connectors (one per endpoint) and scouting: what routers and peers share.
asio::awaitable<QResult<void>> start_common(Runtime runtime, const StartSettings& s) {
  if (QResult<void> r = co_await bind_listeners(runtime, s.listen_endpoints); !r) co_return r;
  if (QResult<void> r = co_await connect_peers(runtime, s.connect_endpoints, false); !r) co_return r;
  if (s.scouting) co_return co_await start_scout(runtime, s.scout, *s.autoconnect);
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> start_router(Runtime runtime) {
  const StartSettings s = start_settings(runtime);
  if (QResult<void> r = co_await start_common(runtime, s); !r) co_return r;
  co_await sleep_for(s.delay, std::nullopt);
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> start_peer(Runtime runtime) {
  const StartSettings s = start_settings(runtime);
  if (QResult<void> r = co_await start_common(runtime, s); !r) co_return r;
  if (!s.connect_scouted || (!s.scouting && s.connect_endpoints.empty())) co_return QResult<void>{};
  const std::shared_ptr<net_protocol::StartConditions> conditions = runtime.state()->start_conditions();
  auto notified = [](std::shared_ptr<net_protocol::StartConditions> c) -> asio::awaitable<std::monostate> {
    co_await c->notified();
    co_return std::monostate{};
  };
  const std::optional<std::monostate> met = co_await task::within(notified(conditions), saturated(s.delay));
  if (!met && !s.connect_endpoints.empty()) {
    QLOG(warn, kOrchestratorLog, "Scouting delay elapsed before start conditions are met.");
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> start_client(Runtime runtime) {
  const StartSettings s = start_settings(runtime);
  if (QResult<void> r = co_await bind_listeners(runtime, s.listen_endpoints); !r) co_return r;
  if (!s.scouting) {
    if (s.connect_endpoints.empty()) co_return std::unexpected(QERR("No peer specified and multicast scouting deactivated!"));
    co_return co_await connect_peers(runtime, s.connect_endpoints, true);
  }
  // Neither answering Scouts nor scouting for a node: no interface is needed.
  if (!s.scout.listen && !s.connect_endpoints.empty()) co_return co_await connect_peers(runtime, s.connect_endpoints, true);
  if (QResult<void> r = co_await start_client_scouting(runtime, s.scout, s.connect_endpoints.empty()); !r) {
    co_return r;
  }
  if (s.connect_endpoints.empty()) co_return QResult<void>{};
  co_return co_await connect_peers(runtime, s.connect_endpoints, true);
}

}  // namespace

asio::awaitable<QResult<void>> Runtime::start() const {
  switch (state_->whatami()) {
    case protocol::WhatAmI::Client: co_return co_await start_client(*this);
    case protocol::WhatAmI::Peer: co_return co_await start_peer(*this);
    default: co_return co_await start_router(*this);
  }
}

}  // namespace qurel::net::runtime
