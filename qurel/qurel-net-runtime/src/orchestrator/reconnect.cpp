// Reconnection of the configured endpoints after a lost link or transport.
#include <qurel/links/link.hpp>
#include <qurel/net/runtime/transport_events.hpp>
#include <qurel/runtime/q_runtime.hpp>

#include <algorithm>

#include "orchestrator/orchestrator.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

std::vector<protocol::EndPoint> configured_connect_endpoints(const Runtime& runtime) {
  const auto config = runtime.state()->live_config().lock();
  return config::for_mode((*config)->connect.endpoints, config->mode()).value_or(config::EndPoints{});
}

void closed_link(const Runtime& runtime, protocol::EndPoint endpoint) {
  auto task = [](Runtime rt, protocol::EndPoint ep) -> asio::awaitable<void> {
    (void)co_await peer_connector_retry(std::move(rt), std::move(ep));
  };
  (void)runtime.state()->task_controller().spawn_with_rt(::qurel::runtime::QRuntime::Net,
                                                         task(runtime, std::move(endpoint)));
}

void closed_session(const Runtime& runtime, std::vector<protocol::EndPoint> endpoints) {
  auto task = [](Runtime rt, std::vector<protocol::EndPoint> eps) -> asio::awaitable<void> {
    const bool stop_at_first = rt->whatami() == protocol::WhatAmI::Client;
    (void)co_await peers_connector_retry(std::move(rt), std::move(eps), stop_at_first);
  };
  (void)runtime.state()->task_controller().spawn_with_rt(::qurel::runtime::QRuntime::Net,
                                                         task(runtime, std::move(endpoints)));
}

std::optional<protocol::EndPoint> endpoint_to_reconnect(const Runtime& runtime, RuntimeSession& session,
                                                        const links::Link& link) {
  protocol::EndPoint lost = link.dst.to_endpoint();
  if (runtime->whatami() == protocol::WhatAmI::Client || runtime->is_closed()) return std::nullopt;
  const std::vector<protocol::EndPoint> configured = configured_connect_endpoints(runtime);
  // Exact text: an endpoint written with a "#" part or a host name never matches a link.
  const bool is_configured = std::ranges::any_of(
      configured, [&](const protocol::EndPoint& e) { return e.as_str() == lost.as_str(); });
  if (!is_configured || !session.remove_endpoint(lost)) return std::nullopt;
  return lost;
}

std::vector<protocol::EndPoint> endpoints_to_reconnect(const Runtime& runtime, RuntimeSession& session) {
  // A client reconnects through any of its endpoints, so its set is only read. From here on
  // the session takes no endpoint: a connector that reached this transport but had not
  // recorded it yet retries by itself.
  const bool client = runtime->whatami() == protocol::WhatAmI::Client;
  const std::unordered_set<protocol::EndPoint> recorded = session.close_endpoints(!client);
  // An empty set: a transport this node accepted, or one whose endpoints were taken already.
  if (runtime->is_closed() || recorded.empty()) return {};
  std::vector<protocol::EndPoint> configured = configured_connect_endpoints(runtime);
  if (!client) std::erase_if(configured, [&](const protocol::EndPoint& e) { return !recorded.contains(e); });
  return configured;
}

void reconnect_lost_link(const Runtime& runtime, RuntimeSession& session, const links::Link& link) {
  if (std::optional<protocol::EndPoint> lost = endpoint_to_reconnect(runtime, session, link)) {
    closed_link(runtime, std::move(*lost));
  }
}

void reconnect_lost_transport(const Runtime& runtime, RuntimeSession& session) {
  std::vector<protocol::EndPoint> endpoints = endpoints_to_reconnect(runtime, session);
  if (!endpoints.empty()) closed_session(runtime, std::move(endpoints));
}

}  // namespace qurel::net::runtime
