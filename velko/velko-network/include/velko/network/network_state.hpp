// The network-state record: how a robot describes its network path and its own adaptation at
// one instant (the fabric-clock stamp, the forecast, the dominant connection's transport
// health, NACK and ARQ loss, loss bursts with a Gilbert-Elliott model, publisher pressure,
// end-to-end values reported by operators, derived ratios, validity flags and the last value
// of every adaptation lever), with the records nested in it, and NetSnapshot, the network part
// of the robot heartbeat. Plain values, copied freely; fields in their JSON order.
// Two JSON forms, written by one function so that they cannot drift apart:
//  - the published text (to_text, or to_json into an ordered_json): one compact object, keys in
//    declaration order;
//  - the generic value (to_json into a json): the same keys and values, objects sorted by key.
// In both, a finite float is written with its shortest round-trip digits and a NaN or infinite
// one as null; `fabric_us`, `clock_uncertainty_us` and `arq` are null when absent, every other
// optional member is left out, key and all. These records are never read back from JSON.
// Thread safety: plain values and pure functions.
#pragma once

#include <velko/network/network_forecast.hpp>

#include <velko/core/error.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velko::network::network_state {

// Aggregated over the tracks' reports (see network_state_signals.hpp for the ages).
struct PublisherPressure {
  float reliable_enqueue_latest_ms = 0;
  float reliable_enqueue_ewma_ms = 0;
  std::uint32_t reliable_slow_streak = 0;
  bool reliable_hard_stall = false;
  // 1.0 when no track reported one.
  float wire_egress_ratio = 1.0f;
  std::uint32_t egress_deficit_windows = 0;
  bool sustained = false;

  friend bool operator==(const PublisherPressure&, const PublisherPressure&) = default;
};

// Loss runs as the operators' receivers count them.
struct LossRunStats {
  std::uint16_t max_run = 0;
  std::uint16_t p95_run = 0;
  std::uint16_t p50_run = 0;
  float mean_run = 0;
  float mean_good_run = 0;
  std::uint64_t runs_observed = 0;
  // (run length, count) pairs; never present in an aggregate.
  std::optional<std::vector<std::pair<std::uint16_t, std::uint32_t>>> hist{};

  friend bool operator==(const LossRunStats&, const LossRunStats&) = default;
};

// The operators' retransmission counters.
struct ArqStats {
  std::uint64_t gaps_opened = 0;
  std::uint64_t gaps_expired = 0;
  std::uint64_t nacks_sent = 0;
  std::uint64_t repairs_received = 0;
  std::uint64_t rlnc_presumed_recoverable = 0;
  std::uint64_t rlnc_presumed_but_expired = 0;
  std::optional<LossRunStats> loss_runs{};

  friend bool operator==(const ArqStats&, const ArqStats&) = default;
};

// Loss bursts of the robot's own NACKs merged with the operators' loss runs.
struct BurstStats {
  std::uint64_t runs_observed = 0;
  float mean_run = 0;
  std::uint16_t p95_run = 0;
  std::uint16_t max_run = 0;

  friend bool operator==(const BurstStats&, const BurstStats&) = default;
};

// The two-state Gilbert-Elliott loss model: p good -> loss, r loss -> good, per packet.
struct GeParams {
  float p = 0;
  float r = 0;
  bool settled = false;

  friend bool operator==(const GeParams&, const GeParams&) = default;
};

// Ratios and per-second rates the observer derives each tick.
struct Derived {
  float qdelay_over_rtt = 0;
  float throughput_over_ceiling = 0;
  float loss_rtt_product = 0;
  float segment_b_frac = 0;
  float d_qdelay_ms_per_s = 0;
  float d_rtt_ms_per_s = 0;
  float d_loss_per_s = 0;
  float congestion_events_per_s = 0;

  friend bool operator==(const Derived&, const Derived&) = default;
};

struct Validity {
  bool forecast_active = false;
  bool e2e_valid = false;
  bool arq_valid = false;

  friend bool operator==(const Validity&, const Validity&) = default;
};

// The last value of each adaptation lever a controller recorded; absent until recorded.
struct BrainActions {
  std::optional<std::uint32_t> bitrate_kbps{};
  std::optional<std::uint32_t> gop_frames{};
  std::optional<std::uint32_t> fps_cap{};
  std::optional<bool> intra_refresh{};
  // "reliable" or "datagram".
  std::optional<std::string> wire_mode_forced{};
  // (width, height).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution{};
  std::optional<float> repair_rate{};
  std::optional<std::uint16_t> window{};
  std::optional<std::uint64_t> arq_hold_off_ms{};
  std::optional<std::uint64_t> arq_renack_ms{};
  std::optional<std::uint64_t> arq_deadline_ms{};
  std::optional<std::uint64_t> keyframes_forced{};

  friend bool operator==(const BrainActions&, const BrainActions&) = default;
};

struct NetworkState {
  std::uint64_t schema_version = 1;
  std::uint64_t sequence_number = 0;
  std::uint64_t timestamp_ms = 0;
  std::optional<std::uint64_t> fabric_us{};
  bool clock_valid = false;
  std::optional<std::uint64_t> clock_uncertainty_us{};
  std::optional<std::string> session_id{};
  // Written as its number.
  network_forecast::NetworkRegime regime = network_forecast::NetworkRegime::Stable;
  float regime_dwell_sec = 0;
  // Written as its name ("None", "Loss", ...).
  network_forecast::RegimeReason regime_reason = network_forecast::RegimeReason::None;
  bool min_rtt_settled = false;
  float loss_rate = 0;
  // -1.0 when too few chunks were sent to tell; never null.
  float nack_loss_rate = -1.0f;
  float queuing_delay_ms = 0;
  float garch_sigma_ms = 0;
  float jitter_hint_ms = 0;
  std::uint32_t ceiling_kbps = 0;
  float rtt_ms = 0;
  std::uint64_t cwnd_bytes = 0;
  std::uint64_t congestion_events = 0;
  float cwnd_utilization = 0;
  std::uint64_t throughput_bps = 0;
  float e2e_jitter_ms = 0;
  float router_rtt_ms = 0;
  float glass_to_glass_ms = 0;
  float e2e_rtt_ms = 0;
  float real_jitter_ms = 0;
  float segment_b_ms = 0;
  std::string wire_mode = "unknown";
  std::string path_issue = "none";
  PublisherPressure publisher_pressure;
  std::optional<ArqStats> arq{};
  BurstStats burst;
  std::optional<GeParams> ge{};
  std::uint64_t transport_connection_id = 0;
  std::uint64_t transport_connection_changes = 0;
  std::uint64_t transport_connection_age_ms = 0;
  std::uint64_t black_holes = 0;
  std::uint16_t mtu = 0;
  std::uint64_t udp_tx_datagrams = 0;
  std::uint64_t udp_rx_bytes = 0;
  std::uint64_t frame_tx_datagram = 0;
  std::uint64_t frame_tx_stream = 0;
  std::uint64_t frame_rx_datagram = 0;
  std::uint64_t frame_rx_stream = 0;
  Derived derived;
  Validity validity;
  BrainActions actions;
};

// The network part of the robot heartbeat.
struct NetSnapshot {
  std::string wire_mode;
  std::string path_issue;
  float burst_mean_run = 0;
  std::uint16_t burst_p95_run = 0;
  std::uint16_t burst_max_run = 0;
  std::uint64_t burst_runs_observed = 0;

  friend bool operator==(const NetSnapshot&, const NetSnapshot&) = default;
};

// The published form's tree: keys in declaration order.
void to_json(nlohmann::ordered_json& out, const NetworkState& state);
// The generic value: the same members, every object's keys sorted by name.
void to_json(nlohmann::json& out, const NetworkState& state);
void to_json(nlohmann::json& out, const NetSnapshot& snapshot);

// The compact text that is published: exactly the bytes that go out (or are sealed). Errors:
// a text field that is not valid UTF-8 (a session id or a track's mode from elsewhere).
std::expected<std::string, core::JsonError> to_text(const NetworkState& state);

}  // namespace velko::network::network_state
