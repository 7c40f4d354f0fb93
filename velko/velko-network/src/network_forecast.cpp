#include <velko/network/network_forecast.hpp>

#include "arith.hpp"
#include "time_window.hpp"

#include <qurel/config/numbers.hpp>
#include <qurel/log/log.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace velko::network::network_forecast {

namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

constexpr std::string_view kLog = "velko_network::network_forecast";

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds x 1000, the fraction kept.
double millis(Duration d) { return secs(d) * 1000.0; }

// `now` - `d`, or `now` itself when that would fall before the clock's origin.
Instant back_or_now(Instant now, Duration d) { return now.time_since_epoch() >= d ? now - d : now; }

}  // namespace

std::string_view to_string(NetworkRegime regime) {
  switch (regime) {
    case NetworkRegime::Stable:
      return "stable";
    case NetworkRegime::Degrading:
      return "degrading";
    case NetworkRegime::Volatile:
      return "volatile";
    case NetworkRegime::Recovering:
      return "recovering";
  }
  return "unknown";
}

std::string_view to_string(RegimeReason reason) {
  switch (reason) {
    case RegimeReason::None:
      return "None";
    case RegimeReason::Loss:
      return "Loss";
    case RegimeReason::Sigma:
      return "Sigma";
    case RegimeReason::QueuingDelay:
      return "QueuingDelay";
    case RegimeReason::Congestion:
      return "Congestion";
    case RegimeReason::CwndSaturation:
      return "CwndSaturation";
  }
  return "Unknown";
}

class NetworkForecast::Impl {
 public:
  Impl(std::uint64_t min_bps, std::uint64_t max_bps, Instant now)
      : regime_since_(now),
        last_bitrate_change_(now),
        min_bps_(min_bps),
        max_bps_(max_bps),
        throughput_ewma_(static_cast<double>(max_bps)),
        target_bps_(max_bps) {}

  ForecastOutput update(const TransportSnapshot& s, Instant now);

 private:
  // Step 1: returns the elapsed time in seconds, at least 1 ms.
  double switch_connection(const TransportSnapshot& s, Instant now);
  // Step 2: returns the queuing delay in ms (0 when the RTT is below the base).
  double update_min_rtt(const TransportSnapshot& s, Instant now);
  // Whether the RTT window spans at least 2 whole seconds.
  bool rtt_window_warm(Instant now) const {
    return !rtt_window_.empty() && whole_secs(elapsed(rtt_window_.oldest(), now)) >= 2;
  }

  TimeWindow<Duration> rtt_window_{256};
  TimeWindow<double> qdelay_window_{128};
  TimeWindow<double> throughput_window_{64};
  Duration min_rtt_ = 500ms;
  Instant regime_since_;
  Instant last_bitrate_change_;
  std::optional<Instant> prev_sample_at_;
  std::optional<Instant> settle_until_;
  std::optional<Instant> min_rtt_reset_at_;
  std::unordered_map<std::uint64_t, ConnCounters> conn_counters_;
  std::uint64_t min_bps_;
  std::uint64_t max_bps_;
  double garch_var_ = 0.5 / 0.15;
  double qdelay_mean_ = 0;
  std::uint64_t prev_lost_ = 0;
  std::uint64_t prev_sent_ = 0;
  std::uint64_t prev_bytes_ = 0;
  std::uint64_t prev_congestion_ = 0;
  double loss_ewma_ = 0;
  double throughput_ewma_;
  std::uint64_t current_conn_ = 0;
  std::uint64_t target_bps_;
  std::uint32_t sample_total_ = 0;
  bool standing_queue_ = false;
  NetworkRegime regime_ = NetworkRegime::Stable;
  RegimeReason reason_ = RegimeReason::None;
};

double NetworkForecast::Impl::switch_connection(const TransportSnapshot& s, Instant now) {
  Duration dt = 50ms;
  if (!prev_sample_at_) {
    // The first sample: the counters are cumulative since the connection or the process
    // started, so they are the baseline, not a delta of one interval.
    prev_lost_ = s.lost_packets;
    prev_sent_ = s.sent_packets;
    prev_bytes_ = s.bytes_sent;
    prev_congestion_ = s.congestion_events;
    current_conn_ = s.connection_id;
  } else if (s.connection_id == current_conn_) {
    dt = elapsed(*prev_sample_at_, now);
  } else {
    conn_counters_.insert_or_assign(current_conn_,
                                    ConnCounters{prev_lost_, prev_sent_, prev_bytes_, prev_congestion_, *prev_sample_at_});
    if (const auto it = conn_counters_.find(s.connection_id); it != conn_counters_.end()) {
      prev_lost_ = it->second.prev_lost;
      prev_sent_ = it->second.prev_sent;
      prev_bytes_ = it->second.prev_bytes;
      prev_congestion_ = it->second.prev_congestion;
      dt = elapsed(it->second.prev_sample_at, now);
    } else {
      prev_lost_ = s.lost_packets;
      prev_sent_ = s.sent_packets;
      prev_bytes_ = s.bytes_sent;
      prev_congestion_ = s.congestion_events;
    }
    current_conn_ = s.connection_id;
  }
  return std::max(secs(dt), 0.001);
}

double NetworkForecast::Impl::update_min_rtt(const TransportSnapshot& s, Instant now) {
  rtt_window_.drop_front_while([&](Instant t) { return elapsed(t, now) > 10s; });
  rtt_window_.push(now, s.rtt);

  std::optional<Duration> smallest, recent, older;
  const Instant recent_from = back_or_now(now, 1s);
  const Instant recent_to = now + 1ms;
  const Instant older_from = back_or_now(now, 2500ms);
  const Instant older_to = back_or_now(now, 1500ms);
  for (const auto& [t, rtt] : rtt_window_) {
    if (!smallest || rtt < *smallest) smallest = rtt;
    if (t >= recent_from && t < recent_to && (!recent || rtt < *recent)) recent = rtt;
    if (t >= older_from && t < older_to && (!older || rtt < *older)) older = rtt;
  }
  min_rtt_ = *smallest;

  if (recent && older) {
    const double recent_ms = millis(*recent);
    const double older_ms = millis(*older);
    if (recent_ms - older_ms > 25.0 && recent_ms > 1.4 * older_ms) {
      // The path itself changed (a new route, a handover): restart the base from the last second.
      rtt_window_.drop_front_while([&](Instant t) { return elapsed(t, now) > 1s; });
      min_rtt_ = s.rtt;
      for (const auto& [t, rtt] : rtt_window_) min_rtt_ = std::min(min_rtt_, rtt);
      min_rtt_reset_at_ = now;
      settle_until_ = now + 2s;
    }
  }

  const double qd = s.rtt > min_rtt_ ? millis(s.rtt - min_rtt_) : 0.0;
  if (min_rtt_reset_at_ && qd > 4.0 && whole_secs(elapsed(*min_rtt_reset_at_, now)) < 10) {
    settle_until_ = now + 2s;
  }
  return qd;
}

RegimeCandidate NetworkForecast::classify(const RegimeInputs& in) {
  if (in.sample_total <= 9) return {NetworkRegime::Stable, RegimeReason::None, false};
  const double qd = in.queuing_delay_ms;
  const double sigma = in.sigma_ms;
  const double cwnd_util = in.cwnd_utilization;
  const bool warm2 = in.rtt_window_warm && cwnd_util < 1.5;
  const double ratio = in.min_rtt_ms <= 0.0 ? 0.0 : qd / in.min_rtt_ms;
  const bool q10 = warm2 && qd > 10.0 && ratio > 0.15;
  const bool q15 = warm2 && qd > 15.0 && ratio > 0.15;
  const bool q30 = warm2 && qd > 30.0 && ratio > 0.3;
  const bool l2 = q10 && in.loss > 0.02;
  const bool l5 = q10 && in.loss > 0.05;
  const bool in_volatile = in.regime == NetworkRegime::Volatile;
  const RegimeReason queue_reason = l5 ? RegimeReason::Loss : RegimeReason::QueuingDelay;

  if (sigma > 15.0) return {NetworkRegime::Volatile, l5 ? RegimeReason::Loss : RegimeReason::Sigma, true};
  if (in_volatile && (sigma > 8.0 || l2 || q15 || l5 || q30)) return {NetworkRegime::Volatile, queue_reason, l5};
  if (!in_volatile && (l5 || q30)) return {NetworkRegime::Volatile, queue_reason, l5};

  const bool calm_regime = in.regime == NetworkRegime::Stable || in.regime == NetworkRegime::Recovering;
  const RegimeCandidate clear{calm_regime ? NetworkRegime::Stable : NetworkRegime::Recovering, RegimeReason::None,
                              false};
  if (!q10 && cwnd_util > 0.8 && cwnd_util < 1.5 && qd <= 5.0) return clear;
  if (!q10 && (cwnd_util <= 0.8 || cwnd_util >= 1.5) && (calm_regime || !warm2 || qd <= 5.0 || ratio <= 0.08)) {
    return clear;
  }
  const bool urgent = q10 && in.congestion_rose;
  const RegimeReason reason = urgent              ? RegimeReason::Congestion
                              : cwnd_util <= 0.8 ? RegimeReason::QueuingDelay
                                                 : RegimeReason::CwndSaturation;
  return {NetworkRegime::Degrading, reason, urgent};
}

ForecastOutput NetworkForecast::Impl::update(const TransportSnapshot& s, Instant now) {
  // 1. Connection bookkeeping.
  const double dt = switch_connection(s, now);

  // 2. Base RTT and queuing delay.
  const double qd = update_min_rtt(s, now);

  // 3. Throughput and window utilisation.
  const std::uint64_t delta_bytes = s.bytes_sent > prev_bytes_ ? s.bytes_sent - prev_bytes_ : 0;
  prev_bytes_ = s.bytes_sent;
  throughput_ewma_ = 0.7 * throughput_ewma_ + 0.3 * (static_cast<double>(delta_bytes) * 8.0 / dt);
  const double cwnd_util = s.cwnd_bytes && *s.cwnd_bytes != 0
                               ? secs(s.rtt) * throughput_ewma_ * 0.125 / static_cast<double>(*s.cwnd_bytes)
                               : 0.0;

  // 4. Volatility of the queuing delay.
  const bool warm = rtt_window_warm(now);
  if (sample_total_ < std::numeric_limits<std::uint32_t>::max()) ++sample_total_;
  if (warm && cwnd_util < 1.5) {
    const double m = qdelay_mean_;
    qdelay_mean_ = sample_total_ <= 1 ? qd : 0.3 * qd + 0.7 * m;
    if (sample_total_ >= 3) garch_var_ = 0.5 + 0.1 * (qd - m) * (qd - m) + 0.85 * garch_var_;
  }
  const double var = std::isnan(garch_var_) ? 0.0 : std::max(garch_var_, 0.0);
  const double sigma = std::sqrt(var);

  // 5. Loss.
  if (s.sent_packets > prev_sent_) {
    const std::uint64_t lost = s.lost_packets > prev_lost_ ? s.lost_packets - prev_lost_ : 0;
    const double ratio = static_cast<double>(lost) / static_cast<double>(s.sent_packets - prev_sent_);
    const double alpha = ratio > loss_ewma_ ? 0.5 : 0.1;
    loss_ewma_ = alpha * ratio + (1.0 - alpha) * loss_ewma_;
  }
  prev_lost_ = s.lost_packets;
  prev_sent_ = s.sent_packets;
  const bool congestion_rose = s.congestion_events > prev_congestion_;
  prev_congestion_ = s.congestion_events;

  // 6-7. Regime candidate, then the change with its dwell.
  const RegimeCandidate cand = classify({.sample_total = sample_total_,
                                         .regime = regime_,
                                         .queuing_delay_ms = qd,
                                         .sigma_ms = sigma,
                                         .cwnd_utilization = cwnd_util,
                                         .loss = loss_ewma_,
                                         .min_rtt_ms = millis(min_rtt_),
                                         .rtt_window_warm = rtt_window_warm(now),
                                         .congestion_rose = congestion_rose});
  if (cand.regime != regime_ && (cand.urgent || elapsed(regime_since_, now) >= 1500ms)) {
    QLOG(info, kLog, "[forecast] regime: {} → {} (dwell {}ms)", regime_, cand.regime,
         std::chrono::duration_cast<std::chrono::milliseconds>(elapsed(regime_since_, now)).count());
    regime_ = cand.regime;
    reason_ = cand.reason;
    regime_since_ = now;
  }

  // 8. Queuing-delay floor.
  qdelay_window_.push(now, qd);
  qdelay_window_.drop_front_while([&](Instant t) { return elapsed(t, now) > 2500ms; });
  std::optional<double> floor_min;
  for (const auto& [t, v] : qdelay_window_) {
    if (std::isfinite(v) && (!floor_min || v < *floor_min)) floor_min = v;
  }
  const double floor = floor_min.value_or(qd);
  const bool qdelay_full = !qdelay_window_.empty() && elapsed(qdelay_window_.oldest(), now) >= 2400ms;

  // 9. Standing queue, with hysteresis.
  const double min_rtt_ms = millis(min_rtt_);
  if (settle_until_ && now < *settle_until_) {
    standing_queue_ = false;
  } else if (!rtt_window_warm(now) || !qdelay_full || min_rtt_ms <= 0.0) {
    standing_queue_ = false;
  } else {
    const double r = floor / min_rtt_ms;
    if (!standing_queue_) {
      standing_queue_ = floor > 8.0 && r > 0.2;
    } else if (floor < 4.0 || r < 0.1) {
      standing_queue_ = false;
    }
  }

  // 10. Throughput peak of the last 2 s.
  throughput_window_.push(now, throughput_ewma_);
  throughput_window_.drop_front_while([&](Instant t) { return elapsed(t, now) > 2s; });
  double peak = 0.0;
  for (const auto& [t, v] : throughput_window_) peak = std::max(peak, v);

  // 11. Target bitrate, at most one change per second.
  if (whole_secs(elapsed(last_bitrate_change_, now)) >= 1) {
    const std::uint64_t next =
        next_target(regime_, target_bps_, min_bps_, max_bps_, standing_queue_, peak, throughput_ewma_);
    if (next != target_bps_) {
      QLOG(debug, kLog, "[forecast] bitrate: {} → {} kbps (regime: {})", target_bps_ / 1000, next / 1000, regime_);
      target_bps_ = next;
      last_bitrate_change_ = now;
    }
  }

  // 12. Output.
  prev_sample_at_ = now;
  ForecastOutput out;
  out.target_bps = target_bps_;
  out.jitter_hint_ms = std::min(std::max(qd, 2.0 * sigma), 300.0);
  out.queuing_delay_ms = qd;
  out.garch_sigma_ms = sigma;
  out.cwnd_utilization = cwnd_util;
  out.loss_rate = loss_ewma_;
  out.throughput_bps = qurel::config::saturating_cast<std::uint64_t>(throughput_ewma_);
  out.regime_dwell_sec = secs(elapsed(regime_since_, now));
  out.qdelay_floor_ms = floor;
  out.regime_reason = reason_;
  out.regime = regime_;
  out.min_rtt_settled = rtt_window_warm(now);
  out.standing_queue = standing_queue_;
  return out;
}

std::uint64_t NetworkForecast::next_target(NetworkRegime regime, std::uint64_t target, std::uint64_t min_bps,
                                           std::uint64_t max_bps, bool standing_queue, double peak_bps,
                                           double throughput_ewma) {
  using qurel::config::saturating_cast;
  const double t = static_cast<double>(target);
  const double max = static_cast<double>(max_bps);
  const std::uint64_t floor_bps = std::max(min_bps, saturating_cast<std::uint64_t>(peak_bps));
  switch (regime) {
    case NetworkRegime::Stable:
    case NetworkRegime::Recovering: {
      const double calm = regime == NetworkRegime::Stable ? 1.1 : 1.05;
      const double m = 0.7 * max > t ? 1.5 : calm;
      return std::min(saturating_cast<std::uint64_t>(m * t), max_bps);
    }
    case NetworkRegime::Degrading:
      if (!standing_queue) return target;
      return std::min(std::max(floor_bps, saturating_cast<std::uint64_t>(0.8 * t)), target);
    case NetworkRegime::Volatile:
      if (!standing_queue) return target;
      return std::min(std::max(floor_bps, std::min(saturating_cast<std::uint64_t>(0.8 * t),
                                                   saturating_cast<std::uint64_t>(0.7 * throughput_ewma))),
                      target);
  }
  return target;
}

NetworkForecast NetworkForecast::create(std::uint64_t min_bps, std::uint64_t max_bps, Instant now) {
  return NetworkForecast(std::make_unique<Impl>(min_bps, max_bps, now));
}

NetworkForecast::NetworkForecast(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetworkForecast::NetworkForecast(NetworkForecast&&) noexcept = default;
NetworkForecast& NetworkForecast::operator=(NetworkForecast&&) noexcept = default;
NetworkForecast::~NetworkForecast() = default;

ForecastOutput NetworkForecast::update(const TransportSnapshot& snapshot, Instant now) {
  return impl_->update(snapshot, now);
}

}  // namespace velko::network::network_forecast
