#include <velko/network/stats_driver.hpp>

#include <velko/core/json_write.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

#include <chrono>
#include <cstdint>
#include <optional>

namespace {

using namespace std::chrono_literals;
using velko::network::network_forecast::ForecastOutput;
using velko::network::network_forecast::NetworkRegime;
using velko::network::stats_driver::Driver;
using velko::network::stats_driver::DriverStep;
using velko::network::stats_driver::ForecastSnapshot;
using velko::network::stats_driver::FrameRateLadder;
using velko::network::stats_driver::Instant;

const Instant kDriverStart = Instant{} + 1000s;

ForecastOutput forecast(NetworkRegime regime, double sigma, std::uint64_t target_bps = 4'000'000, double loss = 0.0) {
  ForecastOutput out;
  out.regime = regime;
  out.garch_sigma_ms = sigma;
  out.target_bps = target_bps;
  out.loss_rate = loss;
  return out;
}

TEST(StatsDriver, LadderFromTheBaseRate) {
  EXPECT_EQ(FrameRateLadder::for_base(30), (FrameRateLadder{15, 10, 5}));
  EXPECT_EQ(FrameRateLadder::for_base(8), (FrameRateLadder{5, 5, 1}));
  EXPECT_EQ(FrameRateLadder::for_base(12), (FrameRateLadder{6, 5, 2}));
}

TEST(StatsDriver, FrameRateFollowsTheRegimeAndClimbsAfterFiveCalmSeconds) {
  using enum NetworkRegime;
  struct Row {
    std::chrono::milliseconds at;
    NetworkRegime regime;
    double sigma;
    std::uint32_t want_fps;
  };
  const Row rows[] = {
      {0ms, Degrading, 2, 15},     // half at once
      {50ms, Volatile, 2, 10},     // third
      {100ms, Recovering, 5.5, 10},  // keeps
      {150ms, Stable, 6, 15},      // sigma 6 rising from 5.5: half
      {200ms, Stable, 5.8, 15},    // falling: calm from here
      {2200ms, Stable, 6, 15},     // rising again: half, calm not restarted
      {5150ms, Stable, 5.5, 15},   // 4.95 s of calm
      {5200ms, Stable, 5.5, 20},   // 5 s: one step per sample
      {5250ms, Stable, 5.5, 25},
      {5300ms, Stable, 5.4, 30},
      {5350ms, Stable, 5.3, 30},   // capped at the base
      {5400ms, Recovering, 5, 30},  // clears the calm period
      {5450ms, Stable, 5, 30},
      {5500ms, Degrading, 5, 15},
      {5550ms, Stable, 4, 15},     // calm from here again
      {10500ms, Stable, 4, 15},
      {10550ms, Stable, 4, 20},
  };
  Driver driver(30, false, kDriverStart);
  std::uint32_t fps = 30;
  for (const Row& r : rows) {
    const DriverStep step = driver.step(forecast(r.regime, r.sigma), 40ms, kDriverStart + r.at);
    EXPECT_EQ(driver.fps(), r.want_fps) << "at " << r.at.count() << " ms";
    EXPECT_EQ(step.fps, r.want_fps != fps ? std::optional<std::uint32_t>(r.want_fps) : std::nullopt)
        << "at " << r.at.count() << " ms";
    fps = r.want_fps;
  }
}

TEST(StatsDriver, CeilingOncePerTargetAndLossWithEveryForecast) {
  struct Row {
    std::uint64_t target_bps;
    double loss;
    std::optional<std::uint32_t> want_ceiling;
  };
  const Row rows[] = {
      {4'000'000, 0.01, 4000},
      {4'000'999, 0.02, std::nullopt},  // the same whole kbps
      {4'400'000, 0.03, 4400},
      {4'400'000, 0.5, std::nullopt},
      {4'000'000, 0.0, 4000},
  };
  Driver driver(30, false, kDriverStart);
  Driver authoritative(30, true, kDriverStart);
  for (const Row& r : rows) {
    const DriverStep step = driver.step(forecast(NetworkRegime::Stable, 1, r.target_bps, r.loss), 40ms, kDriverStart);
    EXPECT_EQ(step.trunk_ceiling_kbps, r.want_ceiling) << r.target_bps;
    EXPECT_FLOAT_EQ(step.loss_rate, static_cast<float>(r.loss));
    const DriverStep brain = authoritative.step(forecast(NetworkRegime::Stable, 1, r.target_bps, r.loss), 40ms, kDriverStart);
    EXPECT_EQ(brain.trunk_ceiling_kbps, std::nullopt) << "the level-1 controller drives the levers";
    EXPECT_FLOAT_EQ(brain.loss_rate, static_cast<float>(r.loss));
  }
}

TEST(StatsDriver, ForecastSnapshotJsonKeepsItsOrderAndItsFloats) {
  ForecastOutput out = forecast(NetworkRegime::Volatile, 12.5, 3'999'999, 0.1);
  out.jitter_hint_ms = 25.0;
  out.queuing_delay_ms = std::nan("");
  out.cwnd_utilization = 0.3;
  out.throughput_bps = 1'234'567;
  out.regime_dwell_sec = 1.5;
  out.min_rtt_settled = true;
  out.regime_reason = velko::network::network_forecast::RegimeReason::QueuingDelay;
  out.qdelay_floor_ms = 4.0;
  const nlohmann::ordered_json j = ForecastSnapshot::from(out);
  EXPECT_EQ(velko::core::json::write(j).value(),
            R"({"regime":2,"jitter_hint_ms":25.0,"garch_sigma_ms":12.5,"target_bitrate_kbps":3999,"loss_rate":0.1,)"
            R"("queuing_delay_ms":null,"cwnd_utilization":0.3,"throughput_bps":1234567,"regime_dwell_sec":1.5,)"
            R"("min_rtt_settled":true,"regime_reason":"QueuingDelay","qdelay_floor_ms":4.0,"standing_queue":false})");
}

}  // namespace
