// Listeners with retry, the published locators, and the settings the listeners and the
// connectors read.
#include <qurel/config/defaults.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/transport_errors.hpp>

#include "orchestrator/orchestrator.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

namespace {

std::chrono::nanoseconds global_timeout(const Runtime& runtime, bool listen) {
  const auto config = runtime.state()->live_config().lock();
  const protocol::WhatAmI mode = config->mode();
  const config::EndpointsSection& section =
      listen ? static_cast<const config::EndpointsSection&>((*config)->listen) : (*config)->connect;
  const std::int64_t ms = config::for_mode(section.timeout_ms, mode)
                              .value_or(listen ? config::defaults::kListenTimeoutMs.get(mode)
                                               : config::defaults::kConnectTimeoutMs.get(mode));
  return signed_ms_duration(ms);
}

}  // namespace

config::ConnectionRetryConf get_listen_retry_config(const Runtime& runtime, const protocol::EndPoint& endpoint) {
  return runtime.state()->live_config().lock()->config().get_retry_config(&endpoint, true);
}

config::ConnectionRetryConf get_connect_retry_config(const Runtime& runtime, const protocol::EndPoint& endpoint) {
  return runtime.state()->live_config().lock()->config().get_retry_config(&endpoint, false);
}

std::chrono::nanoseconds get_global_listener_timeout(const Runtime& runtime) { return global_timeout(runtime, true); }

std::chrono::nanoseconds get_global_connect_timeout(const Runtime& runtime) { return global_timeout(runtime, false); }

routing::hat::LinksInfo get_links_info(const Runtime& runtime) {
  routing::hat::LinksInfo merged;
  auto tables = runtime.state()->gateway().tables()->tables.read(routing::kTablesLockPoisoned);
  tables->hats.for_each([&](const Region&, const auto& hat) {
    if (!hat) return;
    for (auto& [qid, info] : hat->links_info()) merged.insert_or_assign(qid, std::move(info));
  });
  return merged;
}

asio::awaitable<QResult<void>> bind_listeners(Runtime runtime, std::vector<protocol::EndPoint> endpoints) {
  if (endpoints.empty()) {
    QLOG(debug, kOrchestratorLog, "Starting with no listener endpoints!");
    co_return QResult<void>{};
  }
  const std::chrono::nanoseconds limit = get_global_listener_timeout(runtime);
  if (limit == std::chrono::nanoseconds::zero()) co_return co_await bind_listeners_impl(runtime, std::move(endpoints));
  std::optional<QResult<void>> done = co_await task::within(bind_listeners_impl(runtime, std::move(endpoints)),
                                                             saturated(limit));
  if (!done) {
    QError elapsed = QError::of(transport::OpenTimedOut{}, "deadline has elapsed");
    QLOG(error, kOrchestratorLog, "Unable to open listeners: {}", elapsed);
    co_return std::unexpected(std::move(elapsed));
  }
  co_return std::move(*done);
}

asio::awaitable<QResult<void>> bind_listeners_impl(Runtime runtime, std::vector<protocol::EndPoint> endpoints) {
  const bool global_limit = get_global_listener_timeout(runtime) != std::chrono::nanoseconds::zero();
  for (const protocol::EndPoint& endpoint : endpoints) {
    const config::ConnectionRetryConf conf = get_listen_retry_config(runtime, endpoint);
    QLOG(debug, kOrchestratorLog, "Try to add listener: {}: {}", endpoint, conf);
    if (conf.period_init_ms != 0 && global_limit) {
      if (conf.exit_on_failure) {
        co_await add_listener_retry(runtime, endpoint, conf);
      } else {
        spawn_add_listener(runtime, endpoint, conf);
      }
      continue;
    }
    QResult<void> added = co_await add_listener(runtime, endpoint);
    if (!added && conf.exit_on_failure) co_return added;
  }
  co_await print_locators(runtime);
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> add_listener(Runtime runtime, protocol::EndPoint endpoint) {
  QResult<protocol::Locator> locator = co_await runtime.state()->manager().add_listener(endpoint);
  if (!locator) {
    QLOG(warn, kOrchestratorLog, "Unable to open listener {}: {}", endpoint, locator.error());
    co_return std::unexpected(std::move(locator.error()));
  }
  QLOG(debug, kOrchestratorLog, "Listener added: {}", *locator);
  co_return QResult<void>{};
}

asio::awaitable<bool> add_listener_retry(Runtime runtime, protocol::EndPoint endpoint,
                                         config::ConnectionRetryConf conf,
                                         std::optional<task::CancellationToken> token) {
  ConnectionRetryState retry(conf);
  while (true) {
    if (co_await add_listener(runtime, endpoint)) co_return true;
    if (!co_await sleep_for(retry.next_wait(), token)) co_return false;
  }
}

void spawn_add_listener(const Runtime& runtime, protocol::EndPoint endpoint, config::ConnectionRetryConf conf) {
  // The runtime's token ends the retry: a listener that never opens must not hold up close.
  auto task = [](Runtime rt, protocol::EndPoint ep, config::ConnectionRetryConf c) -> asio::awaitable<void> {
    if (co_await add_listener_retry(rt, std::move(ep), c, rt.get_cancellation_token())) co_await print_locators(rt);
  };
  (void)runtime.state()->task_controller().spawn_with_rt(::qurel::runtime::QRuntime::Net,
                                                         task(runtime, std::move(endpoint), conf));
}

asio::awaitable<void> print_locators(Runtime runtime) {
  RuntimeState& state = *runtime.state();
  // Listeners write only what the manager returns as their locators: what a link manager
  // reports as its listeners may hold configuration keys (private keys among them).
  const auto refresh = co_await state.locators_refresh().lock();
  std::vector<protocol::Locator> locators = co_await state.manager().get_locators_unicast();
  std::vector<protocol::Locator> groups = co_await state.manager().get_locators_multicast();
  locators.insert(locators.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
  state.publish_locators(std::move(locators));
}

}  // namespace qurel::net::runtime
