#include <velko/network/network_state.hpp>

#include <velko/core/json_write.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace velko::network::network_state {

namespace detail::record_json {

// A float as both trees hold it: its shortest digits, or null when it is not finite.
template <class Json>
Json number(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  return Json(core::json::f32(value));
}

template <class Json, class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The members are added in the records' order: an ordered_json keeps it (the published
// text), a json sorts them (the generic value). One writer, so the two cannot drift apart.
template <class Json>
Json pressure(const PublisherPressure& p) {
  Json out = Json::object();
  out["reliable_enqueue_latest_ms"] = number<Json>(p.reliable_enqueue_latest_ms);
  out["reliable_enqueue_ewma_ms"] = number<Json>(p.reliable_enqueue_ewma_ms);
  out["reliable_slow_streak"] = p.reliable_slow_streak;
  out["reliable_hard_stall"] = p.reliable_hard_stall;
  out["wire_egress_ratio"] = number<Json>(p.wire_egress_ratio);
  out["egress_deficit_windows"] = p.egress_deficit_windows;
  out["sustained"] = p.sustained;
  return out;
}

template <class Json>
Json loss_runs(const LossRunStats& l) {
  Json out = Json::object();
  out["max_run"] = l.max_run;
  out["p95_run"] = l.p95_run;
  out["p50_run"] = l.p50_run;
  out["mean_run"] = number<Json>(l.mean_run);
  out["mean_good_run"] = number<Json>(l.mean_good_run);
  out["runs_observed"] = l.runs_observed;
  if (l.hist) {
    Json hist = Json::array();
    for (const auto& [length, count] : *l.hist) hist.push_back(Json::array({length, count}));
    out["hist"] = std::move(hist);
  }
  return out;
}

template <class Json>
Json arq(const ArqStats& a) {
  Json out = Json::object();
  out["gaps_opened"] = a.gaps_opened;
  out["gaps_expired"] = a.gaps_expired;
  out["nacks_sent"] = a.nacks_sent;
  out["repairs_received"] = a.repairs_received;
  out["rlnc_presumed_recoverable"] = a.rlnc_presumed_recoverable;
  out["rlnc_presumed_but_expired"] = a.rlnc_presumed_but_expired;
  if (a.loss_runs) out["loss_runs"] = loss_runs<Json>(*a.loss_runs);
  return out;
}

template <class Json>
Json burst(const BurstStats& b) {
  Json out = Json::object();
  out["runs_observed"] = b.runs_observed;
  out["mean_run"] = number<Json>(b.mean_run);
  out["p95_run"] = b.p95_run;
  out["max_run"] = b.max_run;
  return out;
}

template <class Json>
Json ge(const GeParams& g) {
  Json out = Json::object();
  out["p"] = number<Json>(g.p);
  out["r"] = number<Json>(g.r);
  out["settled"] = g.settled;
  return out;
}

template <class Json>
Json derived(const Derived& d) {
  Json out = Json::object();
  out["qdelay_over_rtt"] = number<Json>(d.qdelay_over_rtt);
  out["throughput_over_ceiling"] = number<Json>(d.throughput_over_ceiling);
  out["loss_rtt_product"] = number<Json>(d.loss_rtt_product);
  out["segment_b_frac"] = number<Json>(d.segment_b_frac);
  out["d_qdelay_ms_per_s"] = number<Json>(d.d_qdelay_ms_per_s);
  out["d_rtt_ms_per_s"] = number<Json>(d.d_rtt_ms_per_s);
  out["d_loss_per_s"] = number<Json>(d.d_loss_per_s);
  out["congestion_events_per_s"] = number<Json>(d.congestion_events_per_s);
  return out;
}

template <class Json>
Json validity(const Validity& v) {
  Json out = Json::object();
  out["forecast_active"] = v.forecast_active;
  out["e2e_valid"] = v.e2e_valid;
  out["arq_valid"] = v.arq_valid;
  return out;
}

template <class Json>
Json actions(const BrainActions& a) {
  Json out = Json::object();
  if (a.bitrate_kbps) out["bitrate_kbps"] = *a.bitrate_kbps;
  if (a.gop_frames) out["gop_frames"] = *a.gop_frames;
  if (a.fps_cap) out["fps_cap"] = *a.fps_cap;
  if (a.intra_refresh) out["intra_refresh"] = *a.intra_refresh;
  if (a.wire_mode_forced) out["wire_mode_forced"] = *a.wire_mode_forced;
  if (a.resolution) out["resolution"] = Json::array({a.resolution->first, a.resolution->second});
  if (a.repair_rate) out["repair_rate"] = number<Json>(*a.repair_rate);
  if (a.window) out["window"] = *a.window;
  if (a.arq_hold_off_ms) out["arq_hold_off_ms"] = *a.arq_hold_off_ms;
  if (a.arq_renack_ms) out["arq_renack_ms"] = *a.arq_renack_ms;
  if (a.arq_deadline_ms) out["arq_deadline_ms"] = *a.arq_deadline_ms;
  if (a.keyframes_forced) out["keyframes_forced"] = *a.keyframes_forced;
  return out;
}

template <class Json>
void state(Json& out, const NetworkState& s) {
  out = Json::object();
  out["schema_version"] = s.schema_version;
  out["sequence_number"] = s.sequence_number;
  out["timestamp_ms"] = s.timestamp_ms;
  out["fabric_us"] = or_null<Json>(s.fabric_us);
  out["clock_valid"] = s.clock_valid;
  out["clock_uncertainty_us"] = or_null<Json>(s.clock_uncertainty_us);
  if (s.session_id) out["session_id"] = *s.session_id;
  out["regime"] = static_cast<std::uint8_t>(s.regime);
  out["regime_dwell_sec"] = number<Json>(s.regime_dwell_sec);
  out["regime_reason"] = network_forecast::to_string(s.regime_reason);
  out["min_rtt_settled"] = s.min_rtt_settled;
  out["loss_rate"] = number<Json>(s.loss_rate);
  out["nack_loss_rate"] = number<Json>(s.nack_loss_rate);
  out["queuing_delay_ms"] = number<Json>(s.queuing_delay_ms);
  out["garch_sigma_ms"] = number<Json>(s.garch_sigma_ms);
  out["jitter_hint_ms"] = number<Json>(s.jitter_hint_ms);
  out["ceiling_kbps"] = s.ceiling_kbps;
  out["rtt_ms"] = number<Json>(s.rtt_ms);
  out["cwnd_bytes"] = s.cwnd_bytes;
  out["congestion_events"] = s.congestion_events;
  out["cwnd_utilization"] = number<Json>(s.cwnd_utilization);
  out["throughput_bps"] = s.throughput_bps;
  out["e2e_jitter_ms"] = number<Json>(s.e2e_jitter_ms);
  out["router_rtt_ms"] = number<Json>(s.router_rtt_ms);
  out["glass_to_glass_ms"] = number<Json>(s.glass_to_glass_ms);
  out["e2e_rtt_ms"] = number<Json>(s.e2e_rtt_ms);
  out["real_jitter_ms"] = number<Json>(s.real_jitter_ms);
  out["segment_b_ms"] = number<Json>(s.segment_b_ms);
  out["wire_mode"] = s.wire_mode;
  out["path_issue"] = s.path_issue;
  out["publisher_pressure"] = pressure<Json>(s.publisher_pressure);
  out["arq"] = s.arq ? arq<Json>(*s.arq) : Json(nullptr);
  out["burst"] = burst<Json>(s.burst);
  if (s.ge) out["ge"] = ge<Json>(*s.ge);
  out["transport_connection_id"] = s.transport_connection_id;
  out["transport_connection_changes"] = s.transport_connection_changes;
  out["transport_connection_age_ms"] = s.transport_connection_age_ms;
  out["black_holes"] = s.black_holes;
  out["mtu"] = s.mtu;
  out["udp_tx_datagrams"] = s.udp_tx_datagrams;
  out["udp_rx_bytes"] = s.udp_rx_bytes;
  out["frame_tx_datagram"] = s.frame_tx_datagram;
  out["frame_tx_stream"] = s.frame_tx_stream;
  out["frame_rx_datagram"] = s.frame_rx_datagram;
  out["frame_rx_stream"] = s.frame_rx_stream;
  out["derived"] = derived<Json>(s.derived);
  out["validity"] = validity<Json>(s.validity);
  out["actions"] = actions<Json>(s.actions);
}

}  // namespace detail::record_json

void to_json(nlohmann::ordered_json& out, const NetworkState& state) { detail::record_json::state(out, state); }

void to_json(nlohmann::json& out, const NetworkState& state) { detail::record_json::state(out, state); }

void to_json(nlohmann::json& out, const NetSnapshot& s) {
  out = nlohmann::json::object();
  out["wire_mode"] = s.wire_mode;
  out["path_issue"] = s.path_issue;
  out["burst_mean_run"] = detail::record_json::number<nlohmann::json>(s.burst_mean_run);
  out["burst_p95_run"] = s.burst_p95_run;
  out["burst_max_run"] = s.burst_max_run;
  out["burst_runs_observed"] = s.burst_runs_observed;
}

std::expected<std::string, core::JsonError> to_text(const NetworkState& state) {
  nlohmann::ordered_json tree;
  detail::record_json::state(tree, state);
  return core::json::write(tree);
}

}  // namespace velko::network::network_state
