#include <velko/network/network_state_observer.hpp>

#include "arith.hpp"

#include <velko/core/config.hpp>
#include <velko/core/env.hpp>
#include <velko/core/json_write.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace velko::network::network_state {

namespace detail::observer {

constexpr double kDefaultHzControl = 20;
constexpr double kDefaultHzObserve = 1;
constexpr double kMinTickRate = 20;
constexpr double kMaxHz = 200;

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

float per_second(double delta, double dt) { return f32_saturating(delta / dt); }

}  // namespace detail::observer

std::string slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (detail::observer::ascii_alnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c < 0x80 || c >= 0xC0) {
      // One "-" per character: a UTF-8 sequence's continuation bytes add none.
      out += '-';
    }
  }
  return out;
}

std::optional<std::string> resolve_session_id(std::string_view org, std::string_view robot, bool forced,
                                              std::time_t now) {
  if (!forced && !core::env_text("VELKO_BRAIN_OBSERVE")) return std::nullopt;
  if (auto session = core::env_text("VELKO_BRAIN_SESSION"); session && !session->empty()) return session;
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32] = {};
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return slugify(fmt::format("{}-{}-{}", org, robot, std::string_view(stamp, length)));
}

std::expected<qurel::config::SecretString, core::JsonError> telemetry_session_config_json(
    std::string_view endpoint, const core::auth::ClientCert& cert, bool insecure_tls) {
  const core::config::MtlsTlsFields tls = core::config::mtls_tls_fields(cert.cert_pem, cert.key_pem.expose_secret());
  nlohmann::json document;
  document["mode"] = "client";
  document["connect"] = {
      {"endpoints", nlohmann::json::array({std::string(endpoint)})},
      {"timeout_ms", 15000},
      {"exit_on_failure", true},
      {"retry", {{"period_init_ms", 500}, {"period_max_ms", 5000}, {"period_increase_factor", 2.0}}}};
  document["scouting"] = {{"multicast", {{"enabled", false}}}, {"gossip", {{"enabled", false}}}};
  nlohmann::json& link = document["transport"]["link"];
  link["tls"] = {{"enable_mtls", true},
                 {"connect_certificate_base64", tls.certificate_base64},
                 {"connect_private_key_base64", std::string(tls.private_key_base64.expose_secret())},
                 {"verify_name_on_connect", !insecure_tls}};
  link["tx"] = {{"threads", 1},
                {"queue",
                 {{"congestion_control", {{"drop", {{"wait_before_drop", 10000}, {"max_wait_before_drop_fragments", 50000}}}}},
                  {"batching", {{"enabled", true}, {"time_limit", 500}}}}}};
  auto text = core::json::write(document);
  if (!text) return std::unexpected(std::move(text.error()));
  return qurel::config::SecretString(*text);
}

ObserverRates observer_rates(const std::optional<std::string>& hz_text, bool control_on) {
  using namespace detail::observer;
  double hz = control_on ? kDefaultHzControl : kDefaultHzObserve;
  if (hz_text) {
    std::string_view text = *hz_text;
    if (text.starts_with('+')) text.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // A second sign after "+" is not a number.
    const bool signed_twice = hz_text->starts_with('+') && (text.starts_with('-') || text.starts_with('+'));
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() && !signed_twice && value > 0 &&
        value <= kMaxHz) {
      hz = value;
    }
  }
  ObserverRates rates;
  rates.hz = hz;
  rates.tick_rate = std::max(hz, kMinTickRate);
  rates.publish_ratio = hz / rates.tick_rate;
  rates.ticks_per_second = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(rates.tick_rate));
  rates.period = std::chrono::microseconds(static_cast<std::int64_t>(std::floor(1'000'000.0 / rates.tick_rate)));
  return rates;
}

bool PublishPhase::tick() {
  phase_ += ratio_;
  if (phase_ < 1.0) return false;
  phase_ -= 1.0;
  return true;
}

std::chrono::milliseconds nack_window(float rtt_ms, std::optional<std::uint64_t> arq_deadline_ms) {
  const double rtt = rtt_ms;
  const double deadline = arq_deadline_ms ? static_cast<double>(*arq_deadline_ms) : 80.0;
  const double window = std::clamp(rtt + std::max(deadline, 2.5 * rtt + 30.0), 1000.0, 2000.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(window));
}

float rtt_ms_of(const std::optional<quic_stats::TransportHealth>& health) {
  return health ? static_cast<float>(static_cast<double>(health->rtt_us) / 1000.0) : 0.0f;
}

NetworkState build_tick(TickState& state, const TickInputs& in, Instant now) {
  using detail::observer::per_second;
  using detail::observer::whole_ms;
  const stats_driver::ForecastSnapshot forecast = in.forecast.value_or(stats_driver::ForecastSnapshot{});
  const ExternalSnapshot& ext = in.external;

  state.fit.update(ext.arq && ext.arq->loss_runs ? &*ext.arq : nullptr, now);
  std::optional<GeParams> ge;
  if (state.fit.fitted) {
    const bool settled = state.fit.last_runs_at && whole_secs(elapsed(*state.fit.last_runs_at, now)) < 12 &&
                         state.fit.settled_since && whole_secs(elapsed(*state.fit.settled_since, now)) > 4;
    ge = GeParams{.p = state.fit.p, .r = state.fit.r, .settled = settled};
  }

  NetworkState s;
  s.schema_version = 1;
  s.sequence_number = in.tick_count;
  s.timestamp_ms = in.clock.wall_unix_us / 1000;
  s.fabric_us = in.clock.fabric_us;
  s.clock_valid = in.clock.fabric_us.has_value();
  s.clock_uncertainty_us = in.clock.clock_uncertainty_us;
  s.session_id = in.session_id;
  s.regime = forecast.regime;
  s.regime_dwell_sec = forecast.regime_dwell_sec;
  s.regime_reason = forecast.regime_reason;
  s.min_rtt_settled = forecast.min_rtt_settled;
  s.loss_rate = forecast.loss_rate;
  s.queuing_delay_ms = forecast.queuing_delay_ms;
  s.garch_sigma_ms = forecast.garch_sigma_ms;
  s.jitter_hint_ms = forecast.jitter_hint_ms;
  s.ceiling_kbps = forecast.target_bitrate_kbps;
  s.cwnd_utilization = forecast.cwnd_utilization;
  s.throughput_bps = forecast.throughput_bps;

  s.rtt_ms = rtt_ms_of(in.health);
  if (in.health) {
    const quic_stats::TransportHealth& h = *in.health;
    s.cwnd_bytes = h.cwnd;
    s.congestion_events = h.congestion_events;
    s.black_holes = h.black_holes_detected;
    s.mtu = h.current_mtu;
    s.udp_tx_datagrams = h.udp_tx_datagrams;
    s.udp_rx_bytes = h.udp_rx_bytes;
    s.frame_tx_datagram = h.frame_tx_datagram;
    s.frame_tx_stream = h.frame_tx_stream;
    s.frame_rx_datagram = h.frame_rx_datagram;
    s.frame_rx_stream = h.frame_rx_stream;
    if (ext.e2e_rtt_ms > 0 && s.rtt_ms > 0) s.segment_b_ms = std::max(0.0f, ext.e2e_rtt_ms - s.rtt_ms);
  }
  s.router_rtt_ms = s.rtt_ms;
  s.nack_loss_rate = in.nack_loss.value_or(-1.0f);

  if (in.health && in.health->connection_id != 0 && in.health->connection_id != state.connection_id) {
    if (state.connection_id != 0) state.connection_changes = saturating_add(state.connection_changes, 1);
    state.connection_id = in.health->connection_id;
    state.connection_since = now;
  }
  s.transport_connection_id = state.connection_id;
  s.transport_connection_changes = state.connection_changes;
  s.transport_connection_age_ms = state.connection_id != 0 ? whole_ms(elapsed(state.connection_since, now)) : 0;

  s.e2e_jitter_ms = ext.e2e_jitter_ms;
  s.glass_to_glass_ms = ext.glass_to_glass_ms;
  s.e2e_rtt_ms = ext.e2e_rtt_ms;
  s.real_jitter_ms = ext.real_jitter_ms;
  s.wire_mode = ext.wire_mode;
  s.path_issue = ext.path_issue;
  s.publisher_pressure = ext.publisher_pressure;
  s.arq = ext.arq;
  s.actions = ext.actions;
  s.burst = in.burst;
  s.ge = ge;

  Derived& d = s.derived;
  d.qdelay_over_rtt = s.rtt_ms > 0 ? s.queuing_delay_ms / s.rtt_ms : 0.0f;
  d.throughput_over_ceiling =
      s.ceiling_kbps != 0
          ? f32_saturating(static_cast<double>(s.throughput_bps) / (static_cast<double>(s.ceiling_kbps) * 1000.0))
          : 0.0f;
  d.loss_rtt_product = s.loss_rate * s.rtt_ms;
  d.segment_b_frac = s.e2e_rtt_ms > 0 ? s.segment_b_ms / s.e2e_rtt_ms : 0.0f;
  if (state.prev_sample) {
    const PrevSample& p = *state.prev_sample;
    const double dt = std::max(std::chrono::duration<double>(elapsed(p.at, now)).count(), 0.001);
    d.d_qdelay_ms_per_s = per_second(static_cast<double>(s.queuing_delay_ms) - p.queuing_delay_ms, dt);
    d.d_rtt_ms_per_s = per_second(static_cast<double>(s.rtt_ms) - p.rtt_ms, dt);
    d.d_loss_per_s = per_second(static_cast<double>(s.loss_rate) - p.loss_rate, dt);
    const std::uint64_t more = s.congestion_events > p.congestion_events ? s.congestion_events - p.congestion_events : 0;
    d.congestion_events_per_s = per_second(static_cast<double>(more), dt);
  }
  state.prev_sample = PrevSample{.at = now,
                                 .queuing_delay_ms = s.queuing_delay_ms,
                                 .rtt_ms = s.rtt_ms,
                                 .loss_rate = s.loss_rate,
                                 .congestion_events = s.congestion_events};

  s.validity = Validity{.forecast_active = s.ceiling_kbps != 0, .e2e_valid = s.e2e_rtt_ms > 0, .arq_valid = s.arq.has_value()};
  return s;
}

std::string classifier_line(const NetworkState& s, const std::optional<stats_driver::ForecastSnapshot>& forecast) {
  const stats_driver::ForecastSnapshot f = forecast.value_or(stats_driver::ForecastSnapshot{});
  const double kbps = static_cast<double>(s.throughput_bps) / 1000.0;
  const double goodput = s.nack_loss_rate < 0 ? kbps : kbps * (1.0 - s.nack_loss_rate);
  return fmt::format(
      "[classifier] floor={:.1f}ms qd={:.1f}ms standing={} regime={} reason={} nack_loss={:.3f} goodput={}kbps "
      "ceil={}kbps tput/ceil={:.2f} sigma={:.1f}ms rtt={}ms",
      f.qdelay_floor_ms, f.queuing_delay_ms, f.standing_queue, static_cast<int>(s.regime), s.regime_reason,
      s.nack_loss_rate, goodput, s.ceiling_kbps, s.derived.throughput_over_ceiling, s.garch_sigma_ms, s.rtt_ms);
}

std::string summary_line(const NetworkState& s) {
  const std::string ge = s.ge ? fmt::format("p={:.4f} r={:.3f} mean_run={:.1f} settled={}", s.ge->p, s.ge->r,
                                            1.0f / std::max(s.ge->r, 0.001f), s.ge->settled)
                              : std::string("none");
  std::string arq = "none";
  if (s.arq) {
    const ArqStats& a = *s.arq;
    arq = fmt::format("opened={} expired={} nacks={} repairs={} rlnc_presumed={} presumed_but_expired={}{}",
                      a.gaps_opened, a.gaps_expired, a.nacks_sent, a.repairs_received, a.rlnc_presumed_recoverable,
                      a.rlnc_presumed_but_expired,
                      a.loss_runs ? fmt::format(" loss_runs[max={} p95={} n={}]", a.loss_runs->max_run,
                                                a.loss_runs->p95_run, a.loss_runs->runs_observed)
                                  : std::string());
  }
  const PublisherPressure& p = s.publisher_pressure;
  return fmt::format(
      "[brain-observe] regime={} mode={} issue={} pub_pressure={} enqueue={:.2f}ms(streak={} hard={}) "
      "egress={:.2f}(windows={}) loss={:.3f} qdelay={:.1f}ms sigma={:.1f}ms ceiling={}kbps rtt={:.1f}ms(rtr {:.1f}) "
      "cwnd={}B util={:.2f} tput={}kbps cong={} e2e_jit={:.1f}ms g2g={:.1f}ms rjit={:.1f}ms segB={:.1f}ms "
      "burst(mean={:.1f} p95={} max={} n={}) ge[{}] arq[{}]",
      static_cast<int>(s.regime), s.wire_mode, s.path_issue, p.sustained, p.reliable_enqueue_ewma_ms,
      p.reliable_slow_streak, p.reliable_hard_stall, p.wire_egress_ratio, p.egress_deficit_windows, s.loss_rate,
      s.queuing_delay_ms, s.garch_sigma_ms, s.ceiling_kbps, s.rtt_ms, s.router_rtt_ms, s.cwnd_bytes,
      s.cwnd_utilization, s.throughput_bps / 1000, s.congestion_events, s.e2e_jitter_ms, s.glass_to_glass_ms,
      s.real_jitter_ms, s.segment_b_ms, s.burst.mean_run, s.burst.p95_run, s.burst.max_run, s.burst.runs_observed, ge,
      arq);
}

std::string summary_plus_line(const NetworkState& s) {
  const Derived& d = s.derived;
  return fmt::format(
      "[brain-observe+] qd/rtt={:.2f} tput/ceil={:.2f} loss·rtt={:.1f} segB/e2e={:.2f} | dQd={:.1f} dRtt={:.1f} "
      "dLoss={:.3f} cong/s={:.1f} | bh={} mtu={} rxDgram={} rxStream={} | valid(fc={} e2e={} arq={}) | "
      "reg(reason={} dwell={}s settled={})",
      d.qdelay_over_rtt, d.throughput_over_ceiling, d.loss_rtt_product, d.segment_b_frac, d.d_qdelay_ms_per_s,
      d.d_rtt_ms_per_s, d.d_loss_per_s, d.congestion_events_per_s, s.black_holes, s.mtu, s.frame_rx_datagram,
      s.frame_rx_stream, s.validity.forecast_active, s.validity.e2e_valid, s.validity.arq_valid, s.regime_reason,
      s.regime_dwell_sec, s.min_rtt_settled);
}

}  // namespace velko::network::network_state
