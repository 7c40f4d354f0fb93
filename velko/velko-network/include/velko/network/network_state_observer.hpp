// The network-state observer: the robot's read-only view of its own network. One task that, on
// every tick, gathers the forecast, the dominant connection's transport health, the loss windows
// and external signals and the fabric clock into one NetworkState; hands it to frame telemetry;
// feeds it to the level-1 controller when adaptation control is on; publishes it at its own
// rate on velko/{org}/{robot}/stats/network_state (sealed when a recipient key resolves); and
// writes one-line summaries to the log. It sets no lever.
// The per-tick work is build_tick, a plain function over what the task gathered and the state it
// carries from tick to tick, taking `now`; the rate rules are observer_rates. The task only
// gathers, feeds, logs and publishes.
// Its dedicated telemetry session (given a router endpoint and a client certificate) is opened
// once, before the first tick, and closed by the observer when its task ends, abort included:
// the incident collector it starts holds handles of that session and would otherwise keep it
// open for the life of the process. The control session is never closed here.
// Logs on "velko_network::network_state".
// Thread safety: the pure functions from any thread; spawn_observer from any thread.
#pragma once

#include <velko/network/frame_telemetry.hpp>
#include <velko/network/network_state.hpp>
#include <velko/network/network_state_signals.hpp>
#include <velko/network/quic_stats.hpp>
#include <velko/network/stats_driver.hpp>

#include <velko/core/auth.hpp>
#include <velko/core/error.hpp>
#include <velko/core/spawn_logged.hpp>

#include <qurel/api/session.hpp>
#include <qurel/config/secret_string.hpp>
#include <qurel/sync/watch.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velko::network::network_state {

// The telemetry session id (a non-empty VELKO_BRAIN_SESSION as it stands, else one made from
// org, robot and the UTC time `now`); none unless `forced` or VELKO_BRAIN_OBSERVE is set (to
// anything, even empty).
std::optional<std::string> resolve_session_id(std::string_view org, std::string_view robot, bool forced,
                                              std::time_t now = std::time(nullptr));

// ASCII letters lower-cased, ASCII digits and "-", "." and "_" kept, every other character
// (each code point of a non-ASCII one) one "-". Nothing collapsed or trimmed.
std::string slugify(std::string_view text);

// The dedicated telemetry session's configuration document for `endpoint`, presenting `cert`,
// verifying the relay's name unless `insecure_tls`. Written as a JSON tree, so every text is
// escaped: an endpoint cannot add settings of its own. Holds the private key in base64: never
// logged. Errors: a text that is not valid UTF-8.
std::expected<qurel::config::SecretString, core::JsonError> telemetry_session_config_json(
    std::string_view endpoint, const core::auth::ClientCert& cert, bool insecure_tls);

// The rates of one observer, from VELKO_BRAIN_HZ (read once, as given: `hz_text`) and whether
// adaptation control is on.
struct ObserverRates {
  // Publications per second.
  double hz = 0;
  // Ticks per second: max(hz, 20).
  double tick_rate = 0;
  // Share of ticks that publish.
  double publish_ratio = 0;
  // Period of the summary lines, in ticks.
  std::uint64_t ticks_per_second = 1;
  std::chrono::microseconds period{0};

  friend bool operator==(const ObserverRates&, const ObserverRates&) = default;
};

// `hz_text` is a decimal floating-point number over the whole text (an optional leading "+", no
// blanks) used within (0, 200]; otherwise 20 with control on, 1 with it off.
ObserverRates observer_rates(const std::optional<std::string>& hz_text, bool control_on);

// Which ticks publish: the accumulated share of ticks, in f64.
class PublishPhase {
 public:
  explicit PublishPhase(double publish_ratio) : ratio_(publish_ratio), phase_(1.0 - publish_ratio) {}
  // One tick: true when it publishes.
  bool tick();

 private:
  double ratio_;
  double phase_;
};

// The deadline-aware NACK window: rtt + max(deadline, 2.5 rtt + 30) ms with the stored ARQ
// deadline (80 when none), raised to 1000 and capped at 2000, in whole milliseconds.
std::chrono::milliseconds nack_window(float rtt_ms, std::optional<std::uint64_t> arq_deadline_ms);

// The transport's RTT in milliseconds: 0 without transport health.
float rtt_ms_of(const std::optional<quic_stats::TransportHealth>& health);

// The previous tick's values, for the per-second rates.
struct PrevSample {
  Instant at{};
  float queuing_delay_ms = 0;
  float rtt_ms = 0;
  float loss_rate = 0;
  std::uint64_t congestion_events = 0;
};

// What the observer carries from one tick to the next.
struct TickState {
  explicit TickState(Instant start) : connection_since(start) {}

  std::uint64_t connection_id = 0;
  std::uint64_t connection_changes = 0;
  Instant connection_since;
  std::optional<PrevSample> prev_sample{};
  GeFit fit{};
};

// What one tick gathered.
struct TickInputs {
  std::uint64_t tick_count = 0;
  std::optional<std::string> session_id{};
  std::optional<stats_driver::ForecastSnapshot> forecast{};
  BurstStats burst{};
  ExternalSnapshot external{};
  std::optional<quic_stats::TransportHealth> health{};
  // nack_loss_over(nack_window(...)).
  std::optional<float> nack_loss{};
  frame_telemetry::SourceClockStamp clock{};
};

// The tick's record (sequence_number = tick_count), updating the fit, the connection tracking
// and the previous sample in `state`.
NetworkState build_tick(TickState& state, const TickInputs& in, Instant now);

// The log lines: the classifier line (every tenth tick), and the two summary lines.
std::string classifier_line(const NetworkState& state, const std::optional<stats_driver::ForecastSnapshot>& forecast);
std::string summary_line(const NetworkState& state);
std::string summary_plus_line(const NetworkState& state);

struct ObserverOptions {
  boost::asio::any_io_executor executor;
  qurel::Session control;
  std::string org;
  std::string robot;
  std::optional<std::string> session_id{};
  std::optional<std::string> router_endpoint{};
  std::optional<core::auth::ClientCert> client_cert{};
  // Skips the relay's name check on the dedicated session: the robot runner's explicit opt-in.
  bool insecure_tls = false;
  // Read with borrow(), never awaited.
  qurel::sync::Watch<std::optional<stats_driver::ForecastSnapshot>>::Receiver forecast;
};

// A running observer: the change feed (closed once the task ends) and the task.
struct SpawnedObserver {
  qurel::sync::Watch<std::optional<NetworkState>>::Receiver feed;
  // abort() ends the observer and closes its dedicated session.
  core::SpawnHandle task;
};

// Without a session id: nothing started, no flag changed. Otherwise installs the burst
// estimator, switches on ENABLED and PUBLISHER_PRESSURE_ENABLED (never off again), starts the
// three statistics subscribers on the control session and the observer task.
std::optional<SpawnedObserver> spawn_observer(ObserverOptions options);

}  // namespace velko::network::network_state
