// Connecting to the configured endpoints: the start-up pass (single link or one connector
// per endpoint) under the global connect timeout, the retry connector, and the background
// connectors with their start-up entries.
#include <qurel/links/link_registry.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/runtime/transport_events.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <boost/asio/steady_timer.hpp>

#include <fmt/ranges.h>

#include <queue>

#include "orchestrator/orchestrator.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

namespace {

using Clock = asio::steady_timer::clock_type;

std::string wait_text(std::chrono::nanoseconds wait) {
  if (wait == kUnboundedWait) return "unbounded";
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
}

// The endpoint this node reached is kept by the transport's session, so that losing the
// transport or the link reconnects it. A transport handled by something else than the
// runtime's session records nothing and the connect still counts. A transport lost before
// its endpoint was recorded would never be reconnected: that attempt counts as failed
// (TransportClosed).
QResult<void> record_endpoint(const transport::TransportUnicast& transport, const protocol::EndPoint& endpoint) {
  const QResult<std::shared_ptr<transport::TransportPeerEventHandler>> callback = transport.get_callback();
  auto* session = callback ? dynamic_cast<RuntimeSession*>(callback->get()) : nullptr;
  if (!callback || (session != nullptr && !session->insert_endpoint(endpoint))) {
    return std::unexpected(QError::of(transport::TransportClosed{}, "Transport closed right after opening"));
  }
  return {};
}

void log_try_connect(const Runtime& runtime, const protocol::EndPoint& endpoint,
                     const config::ConnectionRetryConf& conf) {
  QLOG(debug, kOrchestratorLog, "Try to connect: {}: global timeout: {}, retry: {}", endpoint,
       wait_text(get_global_connect_timeout(runtime)), conf);
}

// One endpoint waiting for its next attempt in a retry connector.
struct PendingAttempt {
  Clock::time_point due;
  std::uint64_t order;  // equal deadlines: the earlier insertion first
  protocol::EndPoint endpoint;
  ConnectionRetryState retry;
};

struct LaterFirst {
  bool operator()(const PendingAttempt& a, const PendingAttempt& b) const {
    return std::tie(a.due, a.order) > std::tie(b.due, b.order);
  }
};

Clock::time_point due_after(std::chrono::nanoseconds wait) {
  const std::chrono::nanoseconds bounded = saturated(wait);
  if (bounded == kUnboundedWait) return Clock::time_point::max();
  return Clock::now() + bounded;
}

}  // namespace

std::string endpoint_list_text(const std::vector<protocol::EndPoint>& endpoints) {
  return fmt::format("[{}]", fmt::join(endpoints, ", "));
}

asio::awaitable<QResult<void>> connect_peers(Runtime runtime, std::vector<protocol::EndPoint> endpoints,
                                             bool single_link) {
  const std::chrono::nanoseconds limit = get_global_connect_timeout(runtime);
  if (limit == std::chrono::nanoseconds::zero()) {
    co_return co_await connect_peers_impl(runtime, std::move(endpoints), single_link);
  }
  std::optional<QResult<void>> done =
      co_await task::within(connect_peers_impl(runtime, endpoints, single_link), saturated(limit));
  if (done) co_return std::move(*done);
  QError error = QError::of(transport::OpenTimedOut{},
                            fmt::format("Unable to connect to any of {}. Timeout!", endpoint_list_text(endpoints)));
  QLOG(warn, kOrchestratorLog, "{}", error.message());
  co_return std::unexpected(std::move(error));
}

asio::awaitable<QResult<void>> connect_peers_impl(Runtime runtime, std::vector<protocol::EndPoint> endpoints,
                                                  bool single_link) {
  if (single_link) co_return co_await connect_peers_single_link(std::move(runtime), std::move(endpoints));
  co_return co_await connect_peers_multiply_links(std::move(runtime), std::move(endpoints));
}

asio::awaitable<QResult<void>> connect_peers_single_link(Runtime runtime, std::vector<protocol::EndPoint> endpoints) {
  const bool global_limit = get_global_connect_timeout(runtime) != std::chrono::nanoseconds::zero();
  std::vector<protocol::EndPoint> deferred;
  for (const protocol::EndPoint& endpoint : endpoints) {
    const config::ConnectionRetryConf conf = get_connect_retry_config(runtime, endpoint);
    // Endpoints that retry wait until every single attempt has failed.
    if (conf.period_init_ms != 0 && global_limit) {
      deferred.push_back(endpoint);
      continue;
    }
    log_try_connect(runtime, endpoint, conf);
    if (co_await peer_connector(runtime, endpoint)) co_return QResult<void>{};
  }
  if (co_await peers_connector_retry(runtime, std::move(deferred), true)) co_return QResult<void>{};
  QError error = QERR("Unable to connect to any of {}! ", endpoint_list_text(endpoints));
  QLOG(warn, kOrchestratorLog, "{}", error.message());
  co_return std::unexpected(std::move(error));
}

asio::awaitable<QResult<void>> connect_peers_multiply_links(Runtime runtime,
                                                            std::vector<protocol::EndPoint> endpoints) {
  const bool global_limit = get_global_connect_timeout(runtime) != std::chrono::nanoseconds::zero();
  for (const protocol::EndPoint& endpoint : endpoints) {
    const config::ConnectionRetryConf conf = get_connect_retry_config(runtime, endpoint);
    log_try_connect(runtime, endpoint, conf);
    if (conf.period_init_ms != 0 && global_limit) {
      if (conf.exit_on_failure) {
        // The start waits for this one; its outcome is the deadline's or the close's.
        (void)co_await peer_connector_retry(runtime, endpoint);
        continue;
      }
      QResult<void> spawned = co_await spawn_peer_connector(runtime, endpoint);
      if (!spawned) {
        QLOG(warn, kOrchestratorLog, "Error connecting to {}: {}", endpoint, spawned.error());
        co_return spawned;
      }
      continue;
    }
    QResult<void> connected = co_await peer_connector(runtime, endpoint);
    if (!connected && conf.exit_on_failure) co_return connected;
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> peer_connector(Runtime runtime, protocol::EndPoint endpoint) {
  QResult<transport::TransportUnicast> opened = co_await runtime.state()->manager().open_transport_unicast(endpoint);
  QResult<void> recorded = opened ? record_endpoint(*opened, endpoint) : std::unexpected(std::move(opened.error()));
  if (!recorded) {
    QLOG(warn, kOrchestratorLog, "Unable to connect to {}! {}", endpoint, recorded.error());
    co_return recorded;
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<std::vector<protocol::QurelIdProto>>> peers_connector_retry(
    Runtime runtime, std::vector<protocol::EndPoint> endpoints, bool stop_at_first) {
  const task::CancellationToken token = runtime.get_cancellation_token();
  std::priority_queue<PendingAttempt, std::vector<PendingAttempt>, LaterFirst> pending;
  std::uint64_t order = 0;
  const Clock::time_point start = Clock::now();
  for (protocol::EndPoint& endpoint : endpoints) {
    ConnectionRetryState retry(get_connect_retry_config(runtime, endpoint));
    pending.push(PendingAttempt{start, order++, std::move(endpoint), std::move(retry)});
  }

  std::vector<protocol::QurelIdProto> reached;
  while (!pending.empty() && !token.is_cancelled()) {
    const Clock::time_point due = pending.top().due;
    // An unbounded wait is never due: only the close ends it.
    const std::chrono::nanoseconds wait =
        due == Clock::time_point::max() ? kUnboundedWait : std::max(due - Clock::now(), Clock::duration::zero());
    if (wait > std::chrono::nanoseconds::zero() && !co_await sleep_for(wait, token)) break;
    if (token.is_cancelled()) break;

    PendingAttempt attempt = pending.top();
    pending.pop();
    log_try_connect(runtime, attempt.endpoint, get_connect_retry_config(runtime, attempt.endpoint));
    QResult<transport::TransportUnicast> opened =
        co_await runtime.state()->manager().open_transport_unicast(attempt.endpoint);
    QResult<void> recorded =
        opened ? record_endpoint(*opened, attempt.endpoint) : std::unexpected(std::move(opened.error()));
    if (!recorded) {
      const std::chrono::nanoseconds next = attempt.retry.next_wait();
      QLOG(debug, kOrchestratorLog, "Unable to connect to configured peer {}! {}. Retry in {}.", attempt.endpoint,
           recorded.error(), wait_text(next));
      attempt.due = due_after(next);
      attempt.order = order++;
      pending.push(std::move(attempt));
      continue;
    }
    QLOG(debug, kOrchestratorLog, "Successfully connected to configured peer {}", attempt.endpoint);
    if (const QResult<protocol::QurelIdProto> qid = opened->get_qid()) reached.push_back(*qid);
    if (stop_at_first) break;
  }
  if (reached.empty()) co_return std::unexpected(QERR("Peer connector terminated without connecting to any endpoint"));
  co_return reached;
}

asio::awaitable<QResult<protocol::QurelIdProto>> peer_connector_retry(Runtime runtime, protocol::EndPoint endpoint) {
  std::vector<protocol::EndPoint> one;
  one.push_back(std::move(endpoint));
  QResult<std::vector<protocol::QurelIdProto>> reached = co_await peers_connector_retry(runtime, std::move(one), true);
  if (!reached) co_return std::unexpected(std::move(reached.error()));
  co_return reached->front();
}

asio::awaitable<QResult<void>> spawn_peer_connector(Runtime runtime, protocol::EndPoint endpoint) {
  const QResult<bool> multicast = co_await links::LocatorInspector::is_multicast(endpoint.to_locator());
  if (!multicast) co_return std::unexpected(multicast.error());
  if (*multicast) co_return std::unexpected(QERR("Forbidden multicast endpoint in connect list!"));

  RuntimeState& state = *runtime.state();
  const std::size_t index = state.start_conditions()->add_peer_connector();
  bool gossip = true;
  bool wait_declares = true;
  {
    const auto config = state.live_config().lock();
    gossip = (*config)->scouting.gossip.enabled.value_or(true);
    wait_declares = (*config)->open.return_conditions.declares.value_or(true);
  }
  auto task = [](Runtime rt, protocol::EndPoint ep, std::size_t entry, bool gossip_on,
                 bool declares) -> asio::awaitable<void> {
    const std::shared_ptr<net_protocol::StartConditions> conditions = rt.state()->start_conditions();
    const QResult<protocol::QurelIdProto> qid = co_await peer_connector_retry(rt, std::move(ep));
    if (qid) conditions->set_peer_connector_qid(entry, *qid);
    // Otherwise the gossip or the peer's final declaration closes the entry by its qid.
    if (!gossip_on && (!declares || rt->whatami() != protocol::WhatAmI::Peer)) {
      conditions->terminate_peer_connector(entry);
    }
  };
  (void)state.task_controller().spawn_with_rt(::qurel::runtime::QRuntime::Net,
                                              task(runtime, std::move(endpoint), index, gossip, wait_declares));
  co_return QResult<void>{};
}

}  // namespace qurel::net::runtime
