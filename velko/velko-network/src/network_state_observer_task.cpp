#include <velko/network/network_state_observer.hpp>

#include <velko/network/brain_control.hpp>
#include <velko/network/brain_crypto.hpp>
#include <velko/network/incident_windows.hpp>
#include <velko/network/network_state_subscribers.hpp>

#include "arith.hpp"

#include <velko/core/config.hpp>
#include <velko/core/env.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/interval.hpp>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <utility>
#include <vector>

namespace velko::network::network_state {

namespace detail::observer_task {

constexpr std::string_view kLog = "velko_network::network_state";

// Closes the dedicated telemetry session when the observer's task ends, however it ends: a
// frame that is being destroyed cannot await, so the close runs as a task of its own, on the
// App pool, which outlives the robot's executor (the frame may go down with that executor).
class DedicatedSession {
 public:
  DedicatedSession() = default;
  DedicatedSession(const DedicatedSession&) = delete;
  DedicatedSession& operator=(const DedicatedSession&) = delete;
  ~DedicatedSession() {
    if (!session_) return;
    core::spawn_logged(boost::asio::make_strand(qurel::runtime::executor(qurel::runtime::QRuntime::App)),
                       close(std::move(*session_)));
  }

  void hold(qurel::Session session) { session_.emplace(std::move(session)); }

 private:
  static boost::asio::awaitable<void> close(qurel::Session session) {
    if (auto closed = co_await session.close(); !closed) {
      QLOG(warn, kLog, "[brain-observe] telemetry session close failed: {}", closed.error());
    }
  }

  std::optional<qurel::Session> session_;
};

// The dedicated session for `endpoint`, or nothing (the warning logged) to use the control one.
boost::asio::awaitable<std::optional<qurel::Session>> open_telemetry_session(const std::string& endpoint,
                                                                             const core::auth::ClientCert& cert,
                                                                             bool insecure_tls) {
  auto text = telemetry_session_config_json(endpoint, cert, insecure_tls);
  if (!text) {
    QLOG(warn, kLog, "[brain-observe] bad telemetry session config: {} — using ctrl_session", text.error().text);
    co_return std::nullopt;
  }
  auto config = qurel::config::Config::from_json5(text->expose_secret());
  text->clear();
  if (!config) {
    QLOG(warn, kLog, "[brain-observe] bad telemetry session config: {} — using ctrl_session", config.error());
    co_return std::nullopt;
  }
  if (insecure_tls) {
    QLOG(warn, kLog, "[brain-observe] telemetry session opened without verifying the relay's name (insecure TLS)");
  }
  // On the App pool, as the core session's open: no worker of the robot's runtime blocks on it.
  auto opening = qurel::runtime::spawn(qurel::runtime::QRuntime::App, qurel::Session::new_(std::move(*config)));
  auto joined = co_await opening.join();
  if (!joined || !*joined) {
    const std::string error = !joined ? fmt::format("{}", joined.error()) : fmt::format("{}", joined->error());
    QLOG(warn, kLog, "[brain-observe] telemetry session open failed ({}): {} — falling back to ctrl_session", endpoint,
         error);
    co_return std::nullopt;
  }
  QLOG(info, kLog, "[brain-observe] telemetry session opened ({})", endpoint);
  co_return std::move(**joined);
}

void publish(const qurel::Publisher& publisher, const NetworkState& state,
             const std::optional<brain_crypto::PublicKey>& seal_key) {
  auto text = to_text(state);
  if (!text) return;
  std::vector<std::uint8_t> payload(text->begin(), text->end());
  if (seal_key) {
    auto sealed = brain_crypto::seal(*seal_key, payload);
    if (!sealed) return;
    payload = std::move(*sealed);
  }
  (void)publisher.put(qurel::QBytes(std::move(payload))).wait();
}

struct TaskArgs {
  ObserverOptions options;
  qurel::sync::Watch<std::optional<NetworkState>>::Sender feed;
};

boost::asio::awaitable<void> observer_task(TaskArgs args) {
  ObserverOptions& o = args.options;
  const std::string key = fmt::format("velko/{}/{}/stats/network_state", o.org, o.robot);
  // Declared first, so that it outlives every handle of the session below.
  DedicatedSession dedicated;

  qurel::Session session = o.control;
  if (o.router_endpoint && o.client_cert) {
    const std::string endpoint = core::config::quic_endpoint_with_1_9_params(*o.router_endpoint);
    if (auto opened = co_await open_telemetry_session(endpoint, *o.client_cert, o.insecure_tls)) {
      session = *opened;
      dedicated.hold(std::move(*opened));
    }
  } else if (o.router_endpoint) {
    QLOG(warn, kLog,
         "[brain-observe] no mTLS client certificate for dedicated telemetry session — using authenticated "
         "ctrl_session");
  }
  // The key material is not needed beyond the open.
  o.client_cert.reset();

  frame_telemetry::ENABLED.store(true, std::memory_order_relaxed);
  (void)frame_telemetry::spawn_collector(o.executor, session, o.org, o.robot);

  std::optional<qurel::Publisher> publisher;
  if (auto declared = session.declare_publisher(qurel::KeyExpr::try_from(key))
                          .with_express(true)
                          .with_reliability(qurel::Reliability::Reliable)
                          .with_congestion_control(qurel::CongestionControl::Drop)
                          .with_priority(qurel::Priority::Background)
                          .wait()) {
    publisher.emplace(std::move(*declared));
  } else {
    QLOG(warn, kLog, "[brain-observe] network_state publisher failed; logging only");
  }
  QLOG(info, kLog, "[brain-observe] read-only NetworkState observer started ({}){}", key,
       o.session_id ? fmt::format(" session={} → central logging ON", *o.session_id) : std::string());

  const bool control_on = brain_control::enabled();
  const ObserverRates rates = observer_rates(core::env_text("VELKO_BRAIN_HZ"), control_on);
  PublishPhase phase(rates.publish_ratio);
  qurel::sync::Interval interval(o.executor, rates.period, qurel::sync::MissedTick::burst);
  TickState state(std::chrono::steady_clock::now());
  const std::optional<brain_crypto::PublicKey> seal_key = brain_crypto::resolve_seal_pubkey();
  QLOG(info, kLog, "[brain-observe] telemetry payload encryption {}", seal_key ? "ON (sealed box)" : "OFF (plaintext)");
  const bool summaries = core::env_text("VELKO_BRAIN_LOG").has_value();

  std::uint64_t tick_count = 0;
  std::uint64_t publish_count = 0;
  for (;;) {
    co_await interval.tick();
    tick_count += 1;
    const bool publishes = phase.tick();

    TickInputs in;
    in.tick_count = tick_count;
    in.session_id = o.session_id;
    in.forecast = o.forecast.borrow();
    in.burst = combined_burst_summary();
    in.external = external_snapshot();
    in.health = quic_stats::latest_dominant_health();
    in.nack_loss = nack_loss_over(nack_window(rtt_ms_of(in.health), arq_deadline_ms()));
    in.clock = frame_telemetry::source_clock_stamp();
    const NetworkState record = build_tick(state, in, std::chrono::steady_clock::now());

    if (tick_count % 10 == 0) QLOG(info, kLog, "{}", classifier_line(record, in.forecast));
    frame_telemetry::record_network_sample(record);
    if (control_on) (void)args.feed.send_if_receivers(record);
    if (summaries && tick_count % rates.ticks_per_second == 0) {
      QLOG(info, kLog, "{}", summary_line(record));
      QLOG(info, kLog, "{}", summary_plus_line(record));
    }
    if (publishes) {
      publish_count = saturating_add(publish_count, 1);
      if (publisher) {
        NetworkState published = record;
        published.sequence_number = publish_count;
        publish(*publisher, published, seal_key);
      }
    }
  }
}

}  // namespace detail::observer_task

std::optional<SpawnedObserver> spawn_observer(ObserverOptions options) {
  if (!options.session_id) return std::nullopt;
  install();
  ENABLED.store(true, std::memory_order_relaxed);
  PUBLISHER_PRESSURE_ENABLED.store(true, std::memory_order_relaxed);
  // The handles may go: the subscribers end with the control session.
  (void)spawn_external_subscribers(options.executor, options.control, options.org, options.robot);
  auto [sender, receiver] = qurel::sync::Watch<std::optional<NetworkState>>::make(std::nullopt);
  const boost::asio::any_io_executor executor = options.executor;
  core::SpawnHandle task = core::spawn_logged(
      executor, detail::observer_task::observer_task(detail::observer_task::TaskArgs{std::move(options), std::move(sender)}));
  return SpawnedObserver{.feed = std::move(receiver), .task = std::move(task)};
}

}  // namespace velko::network::network_state
