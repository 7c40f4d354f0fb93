// NetworkForecast: turns the transport samples of one path into a forecast of it: base RTT and
// queuing delay, the volatility of the queuing delay (GARCH(1,1)), an asymmetric loss estimate,
// the congestion-window utilisation, a regime with the reason it began, a standing-queue flag,
// and a target bitrate for the video trunk that moves multiplicatively between two bounds.
// A plain single-threaded object: no I/O and no clock of its own (callers pass the monotonic
// `now`), only log lines on "velko_network::network_forecast". The stats driver owns one.
// Thread safety: one object is used by one thread at a time.
#pragma once

#include <velko/network/transport_snapshot.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velko::network::network_forecast {

using Instant = std::chrono::steady_clock::time_point;

enum class NetworkRegime : std::uint8_t { Stable = 0, Degrading = 1, Volatile = 2, Recovering = 3 };

// "stable", "degrading", "volatile", "recovering".
std::string_view to_string(NetworkRegime regime);

// The reason recorded when the current regime began; its JSON form is the name.
enum class RegimeReason : std::uint8_t {
  None = 0,
  Loss = 1,
  Sigma = 2,
  QueuingDelay = 3,
  Congestion = 4,
  CwndSaturation = 5,
};

// "None", "Loss", "Sigma", "QueuingDelay", "Congestion", "CwndSaturation".
std::string_view to_string(RegimeReason reason);

// The counters of a connection that is not the current one, kept to resume it without a spike.
struct ConnCounters {
  std::uint64_t prev_lost = 0;
  std::uint64_t prev_sent = 0;
  std::uint64_t prev_bytes = 0;
  std::uint64_t prev_congestion = 0;
  Instant prev_sample_at;
};

struct ForecastOutput {
  std::uint64_t target_bps = 0;
  double jitter_hint_ms = 0;
  double queuing_delay_ms = 0;
  double garch_sigma_ms = 0;
  double cwnd_utilization = 0;
  double loss_rate = 0;
  // The throughput estimate, truncated.
  std::uint64_t throughput_bps = 0;
  double regime_dwell_sec = 0;
  double qdelay_floor_ms = 0;
  RegimeReason regime_reason = RegimeReason::None;
  NetworkRegime regime = NetworkRegime::Stable;
  bool min_rtt_settled = false;
  bool standing_queue = false;
};

// What the regime rule reads of one update (step 6 of the forecast).
struct RegimeInputs {
  // Updates so far, this one included.
  std::uint32_t sample_total = 0;
  // The regime before this update.
  NetworkRegime regime = NetworkRegime::Stable;
  double queuing_delay_ms = 0;
  double sigma_ms = 0;
  double cwnd_utilization = 0;
  double loss = 0;
  double min_rtt_ms = 0;
  // The RTT window spans at least 2 whole seconds.
  bool rtt_window_warm = false;
  bool congestion_rose = false;
};

// The regime an update asks for; an urgent one switches without waiting out the dwell.
struct RegimeCandidate {
  NetworkRegime regime = NetworkRegime::Stable;
  RegimeReason reason = RegimeReason::None;
  bool urgent = false;

  friend bool operator==(const RegimeCandidate&, const RegimeCandidate&) = default;
};

class NetworkForecast {
 public:
  // A forecaster created at `now` (the start of its first regime), with bitrate bounds in
  // bits/s; the target starts at max_bps.
  static NetworkForecast create(std::uint64_t min_bps, std::uint64_t max_bps,
                                Instant now = std::chrono::steady_clock::now());
  NetworkForecast(NetworkForecast&&) noexcept;
  NetworkForecast& operator=(NetworkForecast&&) noexcept;
  ~NetworkForecast();

  // Feeds one snapshot taken at `now`; callers pass non-decreasing instants (an earlier one
  // is handled as no time passing). Allocates nothing once the windows hold their usual
  // number of entries, except when a connection id is seen for the first time.
  ForecastOutput update(const TransportSnapshot& snapshot, Instant now);

  // The regime rule alone (step 6), without the dwell.
  static RegimeCandidate classify(const RegimeInputs& in);

  // Step 11 alone: the next target from `target` by the regime, for callers and tests that
  // want the rule without the windows. `peak_bps` is the throughput peak of the last 2 s.
  static std::uint64_t next_target(NetworkRegime regime, std::uint64_t target, std::uint64_t min_bps,
                                   std::uint64_t max_bps, bool standing_queue, double peak_bps,
                                   double throughput_ewma);

  class Impl;

 private:
  explicit NetworkForecast(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velko::network::network_forecast

template <>
struct fmt::formatter<velko::network::network_forecast::NetworkRegime> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(velko::network::network_forecast::NetworkRegime r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(velko::network::network_forecast::to_string(r), ctx);
  }
};

template <>
struct fmt::formatter<velko::network::network_forecast::RegimeReason> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(velko::network::network_forecast::RegimeReason r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(velko::network::network_forecast::to_string(r), ctx);
  }
};
