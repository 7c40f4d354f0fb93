// The stats driver: the task that feeds a transport statistics source into the network
// forecast and hands the forecast on: as a ForecastSnapshot on a watch (the network-state
// observer and the heartbeat read it), as an adaptive frame rate derived from the regime and
// the volatility, and to the shared allocator as the loss rate and, unless the level-1
// controller is authoritative, as the trunk ceiling.
// The per-forecast step (frame-rate ladder, ceiling de-duplication, summary line) is Driver, a
// plain object that takes `now`; the task only waits for snapshots and sends what it returns.
// Logs on "velko_network::stats_driver".
// Thread safety: a Driver is used by one task; spawn() from the executor's own context or any.
#pragma once

#include <velko/network/gcc.hpp>
#include <velko/network/network_forecast.hpp>
#include <velko/network/snapshot_watch.hpp>
#include <velko/network/transport_snapshot.hpp>

#include <qurel/sync/watch.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace velko::network::stats_driver {

using Instant = std::chrono::steady_clock::time_point;

// One forecast as the observer and the heartbeat read it.
struct ForecastSnapshot {
  network_forecast::NetworkRegime regime = network_forecast::NetworkRegime::Stable;
  float jitter_hint_ms = 0;
  float garch_sigma_ms = 0;
  std::uint32_t target_bitrate_kbps = 0;
  float loss_rate = 0;
  float queuing_delay_ms = 0;
  float cwnd_utilization = 0;
  std::uint64_t throughput_bps = 0;
  float regime_dwell_sec = 0;
  bool min_rtt_settled = false;
  network_forecast::RegimeReason regime_reason = network_forecast::RegimeReason::None;
  float qdelay_floor_ms = 0;
  bool standing_queue = false;

  static ForecastSnapshot from(const network_forecast::ForecastOutput& out);
  friend bool operator==(const ForecastSnapshot&, const ForecastSnapshot&) = default;
};

// The members in the order of the struct's fields; the regime as its number, the reason as
// its name, floats by the JSON writing rules (shortest form, NaN and infinities as null).
void to_json(nlohmann::ordered_json& out, const ForecastSnapshot& snapshot);

// The frame rates the driver steps between, from the configured rate.
struct FrameRateLadder {
  std::uint32_t half = 0;
  std::uint32_t third = 0;
  std::uint32_t step = 0;

  static FrameRateLadder for_base(std::uint32_t base_fps);
  friend bool operator==(const FrameRateLadder&, const FrameRateLadder&) = default;
};

// What one forecast asks the driver to send.
struct DriverStep {
  // The new frame rate, when it changed.
  std::optional<std::uint32_t> fps;
  float loss_rate = 0;
  // The trunk ceiling (kbps), when it is to be sent.
  std::optional<std::uint32_t> trunk_ceiling_kbps;
};

class Driver {
 public:
  // Created with the first snapshot, at `now`.
  Driver(std::uint32_t base_fps, bool brain_authoritative, Instant now);

  // The step for one forecast `out` of a snapshot with `rtt`, at `now`. A ceiling is recorded
  // as sent here, so one the channel drops is not repeated until the target changes.
  DriverStep step(const network_forecast::ForecastOutput& out, std::chrono::nanoseconds rtt, Instant now);

  std::uint32_t fps() const { return fps_; }
  const FrameRateLadder& ladder() const { return ladder_; }

 private:
  const std::uint32_t base_fps_;
  const bool brain_authoritative_;
  const FrameRateLadder ladder_;
  std::uint32_t fps_;
  std::optional<Instant> calm_since_;
  double prev_sigma_ = 0;
  std::optional<std::uint32_t> last_ceiling_;
  Instant last_summary_;
};

// Spawns the driver on `executor` and returns the receiver of the adaptive frame rate, which
// starts at `base_fps`. Of `allocator` only the event sender is kept. Bounds are in bits/s.
// The task ends when the transport watch closes; its frame-rate and forecast senders go with
// it, so their readers see the watches closed.
qurel::sync::Watch<std::uint32_t>::Receiver spawn(
    const boost::asio::any_io_executor& executor,
    SnapshotWatch::Receiver transport, std::uint64_t min_bps,
    std::uint64_t max_bps, const gcc::SharedGccHandle& allocator, std::uint32_t base_fps,
    qurel::sync::Watch<std::optional<ForecastSnapshot>>::Sender forecast, bool brain_authoritative);

}  // namespace velko::network::stats_driver
