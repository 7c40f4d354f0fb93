#include <velko/network/network_forecast.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velko::network::TransportSnapshot;
using velko::network::network_forecast::ForecastOutput;
using velko::network::network_forecast::Instant;
using velko::network::network_forecast::NetworkForecast;
using velko::network::network_forecast::NetworkRegime;
using velko::network::network_forecast::RegimeCandidate;
using velko::network::network_forecast::RegimeInputs;
using velko::network::network_forecast::RegimeReason;

// Far from the clock's origin, so that no window bound is clipped.
const Instant kStart = Instant{} + 1000s;

constexpr std::uint64_t kMinBps = 500'000;
constexpr std::uint64_t kMaxBps = 4'000'000;

// A synthetic path: one snapshot every 50 ms with cumulative counters.
class Path {
 public:
  explicit Path(std::uint64_t min_bps = kMinBps, std::uint64_t max_bps = kMaxBps)
      : forecast_(NetworkForecast::create(min_bps, max_bps, kStart)) {}

  // Advances the clock by `gap` and feeds one snapshot with `rtt`; `bytes` more were sent.
  ForecastOutput step(std::chrono::milliseconds rtt, std::uint64_t bytes = 25'000, std::chrono::milliseconds gap = 50ms) {
    now_ += gap;
    snap_.rtt = rtt;
    snap_.bytes_sent += bytes;
    snap_.sent_packets += 20;
    return forecast_.update(snap_, now_);
  }
  // `n` steps at one RTT; returns the last output.
  ForecastOutput run(int n, std::chrono::milliseconds rtt, std::uint64_t bytes = 25'000) {
    ForecastOutput out;
    for (int i = 0; i < n; ++i) out = step(rtt, bytes);
    return out;
  }

  TransportSnapshot& snap() { return snap_; }
  Instant now() const { return now_; }
  NetworkForecast& forecast() { return forecast_; }

 private:
  NetworkForecast forecast_;
  TransportSnapshot snap_{.cwnd_bytes = std::nullopt, .connection_id = 7};
  Instant now_ = kStart;
};

TEST(NetworkForecast, FirstNineUpdatesAreStableWhateverTheSamples) {
  Path path;
  path.step(20ms);
  // Three seconds later the RTT window is warm; then wild swings, heavy loss, rising congestion.
  path.step(20ms, 25'000, 3s);
  double max_sigma = 0;
  for (int update = 3; update <= 9; ++update) {
    path.snap().lost_packets += 10;
    path.snap().congestion_events += 1;
    const ForecastOutput out = path.step(update % 2 ? 520ms : 20ms);
    EXPECT_EQ(out.regime, NetworkRegime::Stable) << "update " << update;
    EXPECT_EQ(out.regime_reason, RegimeReason::None) << "update " << update;
    max_sigma = std::max(max_sigma, out.garch_sigma_ms);
  }
  EXPECT_GT(max_sigma, 15.0) << "the samples alone would have made the path volatile";
  EXPECT_EQ(path.step(520ms).regime, NetworkRegime::Volatile) << "the tenth update is judged";
}

TEST(NetworkForecast, RttStepOfTheBaseRestartsTheMinimumAndSettles) {
  Path path;
  ForecastOutput out = path.run(80, 40ms);
  ASSERT_TRUE(out.min_rtt_settled);
  ASSERT_EQ(out.queuing_delay_ms, 0.0);

  // While a 40 ms sample is in the last second, the extra 40 ms is queuing delay; at 1.0 s
  // the last second holds only 80 ms samples and 1.5 s ago lies at 40 ms: the base steps.
  for (int i = 0; i < 20; ++i) {
    out = path.step(80ms);
    EXPECT_NEAR(out.queuing_delay_ms, 40.0, 1e-9) << "sample " << i;
    EXPECT_TRUE(out.min_rtt_settled) << "sample " << i;
    EXPECT_FALSE(out.standing_queue);
  }
  for (int i = 20; i < 40; ++i) {
    out = path.step(80ms);
    EXPECT_EQ(out.queuing_delay_ms, 0.0) << "sample " << i;
    EXPECT_FALSE(out.min_rtt_settled) << "the trimmed window spans less than 2 s at sample " << i;
    EXPECT_FALSE(out.standing_queue);
  }
  out = path.step(80ms);
  EXPECT_TRUE(out.min_rtt_settled);
  EXPECT_FALSE(out.standing_queue);
}

TEST(NetworkForecast, RiseOfTwentyMillisecondsIsQueuingDelayNotABaseStep) {
  Path path;
  path.run(80, 40ms);
  for (int i = 0; i < 80; ++i) {
    const ForecastOutput out = path.step(60ms);
    EXPECT_NEAR(out.queuing_delay_ms, 20.0, 1e-9) << "sample " << i;
    EXPECT_TRUE(out.min_rtt_settled) << "sample " << i;
  }
}

struct ClassifyCase {
  const char* name;
  RegimeInputs in;
  RegimeCandidate want;
};

RegimeInputs warm(NetworkRegime regime, double sigma, double qd = 0, double loss = 0, double cwnd_util = 0.5) {
  return {.sample_total = 100,
          .regime = regime,
          .queuing_delay_ms = qd,
          .sigma_ms = sigma,
          .cwnd_utilization = cwnd_util,
          .loss = loss,
          .min_rtt_ms = 50,
          .rtt_window_warm = true,
          .congestion_rose = false};
}

TEST(NetworkForecast, ClassifiesRegimes) {
  using enum NetworkRegime;
  using enum RegimeReason;
  RegimeInputs congested = warm(Stable, 5, 12, 0.01);
  congested.congestion_rose = true;
  RegimeInputs ninth = warm(Stable, 20, 40, 0.5);
  ninth.sample_total = 9;
  RegimeInputs cold = warm(Degrading, 5, 12);
  cold.rtt_window_warm = false;
  RegimeInputs small_ratio = warm(Degrading, 5, 11);
  small_ratio.min_rtt_ms = 100;
  const ClassifyCase cases[] = {
      {"sigma 16 is volatile at once", warm(Stable, 16), {Volatile, Sigma, true}},
      {"sigma 16 with 6% loss over a queue", warm(Stable, 16, 12, 0.06), {Volatile, Loss, true}},
      {"sigma 12 keeps volatile", warm(Volatile, 12), {Volatile, QueuingDelay, false}},
      {"sigma 12 does not make stable volatile", warm(Stable, 12), {Stable, None, false}},
      {"sigma 8 leaves volatile", warm(Volatile, 8), {Recovering, None, false}},
      {"L2 keeps volatile", warm(Volatile, 7, 12, 0.03), {Volatile, QueuingDelay, false}},
      {"Q15 keeps volatile", warm(Volatile, 7, 16), {Volatile, QueuingDelay, false}},
      {"L5 keeps volatile urgently", warm(Volatile, 7, 12, 0.06), {Volatile, Loss, true}},
      {"Q10 alone turns volatile into degrading", warm(Volatile, 7, 12), {Degrading, QueuingDelay, false}},
      {"Q30 makes stable volatile", warm(Stable, 5, 31), {Volatile, QueuingDelay, false}},
      {"queue of 12 ms over 50 ms", warm(Stable, 5, 12, 0.01), {Degrading, QueuingDelay, false}},
      {"the same with congestion rising", congested, {Degrading, Congestion, true}},
      {"full window with 6 ms", warm(Stable, 5, 6, 0, 1.2), {Degrading, CwndSaturation, false}},
      {"full window with 5 ms", warm(Stable, 5, 5, 0, 1.2), {Stable, None, false}},
      {"utilisation 1.5 disables the queue rules", warm(Stable, 5, 40, 0.5, 1.5), {Stable, None, false}},
      {"utilisation 1.6 leaves sigma 9 volatile", warm(Volatile, 9, 40, 0, 1.6), {Volatile, QueuingDelay, false}},
      {"utilisation 1.6 with sigma 7 clears", warm(Volatile, 7, 40, 0, 1.6), {Recovering, None, false}},
      {"degrading with 4 ms recovers", warm(Degrading, 5, 4), {Recovering, None, false}},
      {"degrading keeps a small queue above 8% of the base", small_ratio, {Degrading, QueuingDelay, false}},
      {"degrading clears while the window is cold", cold, {Recovering, None, false}},
      {"recovering clears to stable", warm(Recovering, 5, 2), {Stable, None, false}},
      {"the ninth update is never judged", ninth, {Stable, None, false}},
  };
  for (const ClassifyCase& c : cases) {
    EXPECT_EQ(NetworkForecast::classify(c.in), c.want) << c.name;
  }
}

TEST(NetworkForecast, RegimeChangesWaitOutTheDwellUnlessUrgent) {
  Path path;
  path.run(60, 50ms);
  // One 100 ms spike: sigma jumps above 15 ms and the path turns volatile at once.
  ForecastOutput out = path.step(150ms);
  ASSERT_GT(out.garch_sigma_ms, 15.0);
  ASSERT_EQ(out.regime, NetworkRegime::Volatile);
  EXPECT_EQ(out.regime_reason, RegimeReason::Sigma);
  const Instant volatile_at = path.now();

  // Calm again: volatile is left for recovering once sigma is at most 8 ms and 1.5 s passed.
  bool saw_calm_while_volatile = false;
  do {
    out = path.step(50ms);
    if (out.regime == NetworkRegime::Volatile && out.garch_sigma_ms <= 8.0) saw_calm_while_volatile = true;
  } while (out.regime == NetworkRegime::Volatile);
  EXPECT_TRUE(saw_calm_while_volatile) << "sigma fell below 8 ms before the dwell ended";
  EXPECT_EQ(out.regime, NetworkRegime::Recovering);
  EXPECT_EQ(path.now() - volatile_at, 1500ms);
  EXPECT_EQ(out.regime_reason, RegimeReason::None);

  // Recovering becomes stable after its own 1.5 s.
  const Instant recovering_at = path.now();
  do out = path.step(50ms);
  while (out.regime == NetworkRegime::Recovering);
  EXPECT_EQ(out.regime, NetworkRegime::Stable);
  EXPECT_EQ(path.now() - recovering_at, 1500ms);
  const Instant stable_at = path.now();

  // A 12 ms queue over a 50 ms base: degrading, but only once stable has lasted 1.5 s.
  do {
    out = path.step(62ms);
    EXPECT_LT(out.garch_sigma_ms, 8.0);
  } while (out.regime == NetworkRegime::Stable);
  EXPECT_EQ(out.regime, NetworkRegime::Degrading);
  EXPECT_EQ(out.regime_reason, RegimeReason::QueuingDelay);
  EXPECT_EQ(path.now() - stable_at, 1500ms);
}

TEST(NetworkForecast, RisingCongestionEventsOverAQueueDegradeAtOnce) {
  Path path;
  path.run(60, 50ms);
  path.snap().congestion_events += 1;
  const ForecastOutput out = path.step(62ms);
  EXPECT_EQ(out.regime, NetworkRegime::Degrading);
  EXPECT_EQ(out.regime_reason, RegimeReason::Congestion);
}

TEST(NetworkForecast, SaturatedWindowFreezesTheVolatility) {
  Path path;
  // 25,000 bytes per 50 ms over 50 ms of RTT are 25,000 bytes in flight: 2.5 windows of 10,000.
  path.snap().cwnd_bytes = 10'000;
  ForecastOutput out = path.run(60, 50ms);
  ASSERT_GE(out.cwnd_utilization, 1.5);
  const double sigma = out.garch_sigma_ms;
  for (int i = 0; i < 40; ++i) {
    out = path.step(i % 2 ? 250ms : 50ms);
    EXPECT_EQ(out.garch_sigma_ms, sigma);
    EXPECT_EQ(out.regime, NetworkRegime::Stable) << "no queue rule holds at this utilisation";
  }
}

TEST(NetworkForecast, TargetMovesByRegime) {
  using enum NetworkRegime;
  // Stable from 1,000 kbps under a 4,000 kbps maximum: x1.5 below 2,800 kbps, then x1.1, capped.
  std::vector<std::uint64_t> stable;
  std::uint64_t target = 1'000'000;
  for (int i = 0; i < 5; ++i) {
    target = NetworkForecast::next_target(Stable, target, kMinBps, kMaxBps, false, 0, 0);
    stable.push_back(target / 1000);
  }
  EXPECT_EQ(stable, (std::vector<std::uint64_t>{1500, 2250, 3375, 3712, 4000}));

  struct Row {
    const char* name;
    NetworkRegime regime;
    std::uint64_t target;
    bool standing_queue;
    double peak;
    double throughput;
    std::uint64_t want;
  };
  const Row rows[] = {
      {"recovering below 70% of the maximum", Recovering, 1'000'000, false, 0, 0, 1'500'000},
      {"recovering above it", Recovering, 3'000'000, false, 0, 0, 3'150'000},
      {"degrading, peak 2,000 kbps", Degrading, 3'000'000, true, 2'000'000, 0, 2'400'000},
      {"degrading, peak 2,700 kbps", Degrading, 3'000'000, true, 2'700'000, 0, 2'700'000},
      {"degrading, peak above the target", Degrading, 3'000'000, true, 3'100'000, 0, 3'000'000},
      {"degrading without a standing queue", Degrading, 3'000'000, false, 0, 0, 3'000'000},
      {"degrading never below the minimum", Degrading, 600'000, true, 0, 0, kMinBps},
      {"volatile follows 70% of the throughput", Volatile, 3'000'000, true, 1'000'000, 2'000'000, 1'400'000},
      {"volatile without a standing queue", Volatile, 3'000'000, false, 0, 100'000, 3'000'000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(NetworkForecast::next_target(r.regime, r.target, kMinBps, kMaxBps, r.standing_queue, r.peak, r.throughput),
              r.want)
        << r.name;
  }
}

TEST(NetworkForecast, StandingQueueCutsTheTargetOncePerSecondDownToThePeak) {
  Path path;
  // 1 Mbit/s sent: 6,250 bytes per 50 ms.
  path.run(60, 50ms, 6'250);
  std::vector<std::pair<Instant, std::uint64_t>> changes;
  std::uint64_t target = kMaxBps;
  bool saw_standing_queue = false;
  // 9.75 s: the 50 ms samples stay in the 10 s RTT window, so the base stays 50 ms.
  for (int i = 0; i < 195; ++i) {
    const ForecastOutput out = path.step(62ms, 6'250);
    ASSERT_EQ(out.regime, NetworkRegime::Degrading) << "sample " << i;
    saw_standing_queue = saw_standing_queue || out.standing_queue;
    if (!out.standing_queue) {
      EXPECT_EQ(out.target_bps, target) << "a cut needs a standing queue";
    }
    if (out.target_bps != target) {
      EXPECT_LT(out.target_bps, target);
      changes.emplace_back(path.now(), out.target_bps);
      target = out.target_bps;
    }
  }
  ASSERT_TRUE(saw_standing_queue);
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[0].second, 3'200'000u);
  EXPECT_EQ(changes[1].second, 2'560'000u);
  for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_GE(changes[i].first - changes[i - 1].first, 1s);
  // The cuts end at the measured throughput, not below it.
  EXPECT_GE(target, 1'000'000u * 99 / 100);
  EXPECT_LE(target, 1'100'000u);
}

TEST(NetworkForecast, ConnectionSwitchAndBackMakesNoSpike) {
  Path path;
  path.snap().connection_id = 1;
  path.run(80, 50ms);  // 4 Mbit/s, no loss.
  // Connection 2 has its own large cumulative counters.
  TransportSnapshot a = path.snap();
  TransportSnapshot b{.cwnd_bytes = std::nullopt, .rtt = 50ms, .connection_id = 2, .lost_packets = 90'000,
                      .sent_packets = 100'000, .bytes_sent = 9'000'000'000, .congestion_events = 3};
  Instant now = path.now();
  for (int i = 0; i < 20; ++i) {
    now += 50ms;
    b.bytes_sent += 25'000;
    b.sent_packets += 20;
    a.bytes_sent += 25'000;  // A keeps counting meanwhile, unseen.
    a.sent_packets += 20;
    const ForecastOutput out = path.forecast().update(b, now);
    // B's first sample is its baseline (a zero delta), never its cumulative count.
    EXPECT_LE(out.throughput_bps, 4'000'000u) << "on B, sample " << i;
    EXPECT_EQ(out.loss_rate, 0.0);
  }
  // Back on A after 1 s: its 20 unseen intervals are measured over the 1 s since its last sample.
  now += 50ms;
  a.bytes_sent += 25'000;
  a.sent_packets += 20;
  const ForecastOutput out = path.forecast().update(a, now);
  EXPECT_NEAR(static_cast<double>(out.throughput_bps), 4e6, 4e4);
  EXPECT_EQ(out.loss_rate, 0.0);
}

TEST(NetworkForecast, CountersThatGoBackOrStartHighGiveNoSpike) {
  Path path;
  // The TCP source's counters are cumulative for the process: the first sample is a baseline.
  path.snap().connection_id = 0;
  path.snap().bytes_sent = 10'000'000'000;
  path.snap().lost_packets = 5'000;
  path.snap().sent_packets = 6'000;
  ForecastOutput out = path.step(50ms);
  EXPECT_LE(out.throughput_bps, kMaxBps);
  EXPECT_EQ(out.loss_rate, 0.0);
  out = path.step(50ms);
  EXPECT_EQ(out.loss_rate, 0.0);

  // A counter reset: zero deltas, never a wrapped one.
  path.snap().bytes_sent = 0;
  path.snap().lost_packets = 0;
  out = path.step(50ms, 0);
  EXPECT_LT(out.throughput_bps, kMaxBps);
  EXPECT_EQ(out.loss_rate, 0.0);

  // A time earlier than the previous update counts as no time passing.
  out = path.forecast().update(path.snap(), path.now() - 10s);
  EXPECT_LT(out.throughput_bps, kMaxBps);
}

}  // namespace
