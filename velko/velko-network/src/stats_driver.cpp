#include <velko/network/stats_driver.hpp>

#include "arith.hpp"

#include <velko/core/json_write.hpp>
#include <velko/core/spawn_logged.hpp>

#include <qurel/config/numbers.hpp>
#include <qurel/log/log.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velko::network::stats_driver {

namespace {

using network_forecast::ForecastOutput;
using network_forecast::NetworkRegime;

constexpr std::string_view kLog = "velko_network::stats_driver";

std::uint32_t kbps_of(std::uint64_t bps) { return qurel::config::saturating_cast<std::uint32_t>(bps / 1000); }

struct DriverArgs {
  SnapshotWatch::Receiver transport;
  std::uint64_t min_bps;
  std::uint64_t max_bps;
  qurel::sync::Channel<gcc::GccEvent>::Sender events;
  std::uint32_t base_fps;
  qurel::sync::Watch<std::optional<ForecastSnapshot>>::Sender forecast;
  qurel::sync::Watch<std::uint32_t>::Sender fps;
  bool brain_authoritative;
};

boost::asio::awaitable<void> driver_task(DriverArgs a) {
  QLOG(info, kLog, "stats_driver: NetworkForecast loop started, bounds = {}-{} kbps", a.min_bps / 1000,
       a.max_bps / 1000);
  // The first snapshot only starts the driver.
  for (;;) {
    if (!co_await a.transport.changed()) {
      QLOG(warn, kLog, "stats_driver: stats channel closed before first sample");
      co_return;
    }
    if (a.transport.borrow_and_update()) break;
  }
  const Instant started = std::chrono::steady_clock::now();
  network_forecast::NetworkForecast forecaster = network_forecast::NetworkForecast::create(a.min_bps, a.max_bps, started);
  Driver driver(a.base_fps, a.brain_authoritative, started);

  for (;;) {
    if (!co_await a.transport.changed()) {
      QLOG(info, kLog, "stats_driver: stats channel closed, driver exiting");
      co_return;
    }
    const std::optional<TransportSnapshot> snapshot = a.transport.borrow_and_update();
    if (!snapshot) continue;
    const Instant now = std::chrono::steady_clock::now();
    const ForecastOutput out = forecaster.update(*snapshot, now);
    a.forecast.send_if_receivers(ForecastSnapshot::from(out));
    const DriverStep step = driver.step(out, snapshot->rtt, now);
    if (step.fps) a.fps.send_if_receivers(*step.fps);
    // Events the allocator's channel cannot take are dropped.
    a.events.try_send(gcc::LossRate{step.loss_rate});
    if (step.trunk_ceiling_kbps) a.events.try_send(gcc::TrunkCeiling{*step.trunk_ceiling_kbps});
  }
}

}  // namespace

qurel::sync::Watch<std::uint32_t>::Receiver spawn(
    const boost::asio::any_io_executor& executor, SnapshotWatch::Receiver transport, std::uint64_t min_bps,
    std::uint64_t max_bps, const gcc::SharedGccHandle& allocator, std::uint32_t base_fps,
    qurel::sync::Watch<std::optional<ForecastSnapshot>>::Sender forecast, bool brain_authoritative) {
  auto [fps_sender, fps_receiver] = qurel::sync::Watch<std::uint32_t>::make(base_fps);
  core::spawn_logged(executor, driver_task(DriverArgs{std::move(transport), min_bps, max_bps, allocator.event_sender(),
                                                      base_fps, std::move(forecast), std::move(fps_sender),
                                                      brain_authoritative}));
  return std::move(fps_receiver);
}

ForecastSnapshot ForecastSnapshot::from(const ForecastOutput& out) {
  return {.regime = out.regime,
          .jitter_hint_ms = static_cast<float>(out.jitter_hint_ms),
          .garch_sigma_ms = static_cast<float>(out.garch_sigma_ms),
          .target_bitrate_kbps = kbps_of(out.target_bps),
          .loss_rate = static_cast<float>(out.loss_rate),
          .queuing_delay_ms = static_cast<float>(out.queuing_delay_ms),
          .cwnd_utilization = static_cast<float>(out.cwnd_utilization),
          .throughput_bps = out.throughput_bps,
          .regime_dwell_sec = static_cast<float>(out.regime_dwell_sec),
          .min_rtt_settled = out.min_rtt_settled,
          .regime_reason = out.regime_reason,
          .qdelay_floor_ms = static_cast<float>(out.qdelay_floor_ms),
          .standing_queue = out.standing_queue};
}

void to_json(nlohmann::ordered_json& out, const ForecastSnapshot& s) {
  using core::json::f32;
  out = nlohmann::ordered_json::object();
  out["regime"] = static_cast<int>(s.regime);
  out["jitter_hint_ms"] = f32(s.jitter_hint_ms);
  out["garch_sigma_ms"] = f32(s.garch_sigma_ms);
  out["target_bitrate_kbps"] = s.target_bitrate_kbps;
  out["loss_rate"] = f32(s.loss_rate);
  out["queuing_delay_ms"] = f32(s.queuing_delay_ms);
  out["cwnd_utilization"] = f32(s.cwnd_utilization);
  out["throughput_bps"] = s.throughput_bps;
  out["regime_dwell_sec"] = f32(s.regime_dwell_sec);
  out["min_rtt_settled"] = s.min_rtt_settled;
  out["regime_reason"] = network_forecast::to_string(s.regime_reason);
  out["qdelay_floor_ms"] = f32(s.qdelay_floor_ms);
  out["standing_queue"] = s.standing_queue;
}

FrameRateLadder FrameRateLadder::for_base(std::uint32_t base_fps) {
  return {.half = std::max<std::uint32_t>(base_fps / 2, 5),
          .third = std::max<std::uint32_t>(base_fps / 3, 5),
          .step = std::max<std::uint32_t>(base_fps / 6, 1)};
}

Driver::Driver(std::uint32_t base_fps, bool brain_authoritative, Instant now)
    : base_fps_(base_fps),
      brain_authoritative_(brain_authoritative),
      ladder_(FrameRateLadder::for_base(base_fps)),
      fps_(base_fps),
      last_summary_(now) {}

DriverStep Driver::step(const ForecastOutput& out, std::chrono::nanoseconds rtt, Instant now) {
  DriverStep result;

  // Adaptive frame rate.
  const double sigma = out.garch_sigma_ms;
  const bool rising = sigma > prev_sigma_;
  prev_sigma_ = sigma;
  std::uint32_t next = fps_;
  switch (out.regime) {
    case NetworkRegime::Stable:
      // A rising sigma or a step does not restart the calm period: after 5 s of calm the rate
      // climbs one step per calm sample.
      if (sigma > 5.0 && rising) {
        next = ladder_.half;
      } else if (!calm_since_) {
        calm_since_ = now;
      } else if (whole_secs(elapsed(*calm_since_, now)) >= 5) {
        next = std::min(fps_ + ladder_.step, base_fps_);
      }
      break;
    case NetworkRegime::Degrading:
      next = ladder_.half;
      calm_since_.reset();
      break;
    case NetworkRegime::Volatile:
      next = ladder_.third;
      calm_since_.reset();
      break;
    case NetworkRegime::Recovering:
      calm_since_.reset();
      break;
  }
  if (next != fps_) {
    QLOG(info, kLog, "[adaptive-fps] {} -> {} fps (regime={}, sigma={:.1f}ms, sigma_rising={})", fps_, next,
         out.regime, sigma, rising);
    fps_ = next;
    result.fps = next;
  }

  result.loss_rate = static_cast<float>(out.loss_rate);
  const std::uint32_t target_kbps = kbps_of(out.target_bps);

  if (whole_secs(elapsed(last_summary_, now)) >= 5) {
    QLOG(info, kLog,
         "[forecast] regime={} bitrate={}kbps qdelay={:.1f}ms sigma={:.1f}ms loss={:.3f} cwnd_util={:.2f} rtt={:.1f}ms",
         out.regime, target_kbps, out.queuing_delay_ms, sigma, out.loss_rate, out.cwnd_utilization,
         std::chrono::duration<double, std::milli>(rtt).count());
    last_summary_ = now;
  }

  if (!brain_authoritative_ && last_ceiling_ != target_kbps) {
    last_ceiling_ = target_kbps;
    result.trunk_ceiling_kbps = target_kbps;
  }
  return result;
}

}  // namespace velko::network::stats_driver
