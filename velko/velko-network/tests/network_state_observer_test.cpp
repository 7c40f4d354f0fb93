// The observer's pure parts: the session id, the rates, the per-tick builder, the log lines and
// the telemetry session's configuration. The task itself runs in tests-observer/.

#include <velko/network/network_state_observer.hpp>

#include <velko/core/base64.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/config/config.hpp>
#include <qurel/test_support/scoped_env.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace network_state_observer_test {
namespace {

using namespace std::chrono_literals;
namespace ns = velko::network::network_state;
namespace ft = velko::network::frame_telemetry;
using qurel::test_support::ScopedEnv;
using Instant = std::chrono::steady_clock::time_point;

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

TEST(ObserverSessionId, ObservationSwitchSessionVariableAndGeneratedId) {
  const std::time_t at = utc(2025, 1, 2, 3, 4, 5);
  struct Row {
    std::optional<std::string> observe;
    std::optional<std::string> session;
    bool forced;
    std::optional<std::string> want;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "explicit", false, std::nullopt},
      {std::nullopt, std::nullopt, true, "acme-corp-bot-7-20250102-030405"},
      {"0", std::nullopt, false, "acme-corp-bot-7-20250102-030405"},
      {"", "", false, "acme-corp-bot-7-20250102-030405"},
      {"1", "My Session 7", false, "My Session 7"},
      {std::nullopt, " Forced Too ", true, " Forced Too "},
  };
  for (const Row& row : rows) {
    ScopedEnv observe("VELKO_BRAIN_OBSERVE", row.observe);
    ScopedEnv session("VELKO_BRAIN_SESSION", row.session);
    EXPECT_EQ(ns::resolve_session_id("Acme Corp", "Bot 7", row.forced, at), row.want)
        << (row.observe ? "observe='" + *row.observe + "'" : "observe unset") << " forced=" << row.forced;
  }
}

TEST(ObserverSessionId, SlugifyKeepsOnlyItsCharactersWithoutCollapsing) {
  EXPECT_EQ(ns::slugify("Acme Corp"), "acme-corp");
  EXPECT_EQ(ns::slugify("a  b"), "a--b");
  EXPECT_EQ(ns::slugify("-X.y_Z-"), "-x.y_z-");
  EXPECT_EQ(ns::slugify("a/b:c"), "a-b-c");
  // One "-" per character, whatever its length in UTF-8 (2, 3 and 4 bytes here).
  EXPECT_EQ(ns::slugify("Ünï€😀z"), "-n---z");
  EXPECT_EQ(ns::slugify(""), "");
}

TEST(ObserverRates, HzTextControlAndThePublishPattern) {
  struct Row {
    std::optional<std::string> hz;
    bool control;
    double want_hz;
    double tick_rate;
    std::int64_t period_us;
    std::uint64_t ticks_per_second;
    // The ticks among the first 24 that publish.
    std::vector<int> publishing;
  };
  const std::vector<int> every = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  const std::vector<Row> rows = {
      {"1", true, 1, 20, 50'000, 20, {1, 21}},
      {"5", true, 5, 20, 50'000, 20, {1, 5, 9, 13, 17, 21}},
      {"5", false, 5, 20, 50'000, 20, {1, 5, 9, 13, 17, 21}},
      {"20", false, 20, 20, 50'000, 20, every},
      {"100", true, 100, 100, 10'000, 100, every},
      {"200", true, 200, 200, 5'000, 200, every},
      {"+5", true, 5, 20, 50'000, 20, {1, 5, 9, 13, 17, 21}},
      {"1e2", false, 100, 100, 10'000, 100, every},
      {"30.5", false, 30.5, 30.5, 32'786, 30, every},
      {std::nullopt, true, 20, 20, 50'000, 20, every},
      {std::nullopt, false, 1, 20, 50'000, 20, {1, 21}},
  };
  // Each of these falls back to the default: 20 with control on, 1 with it off.
  for (const char* bad : {"0", "-1", "201", "abc", " 5", "5 ", "", "+", "++5", "+-5", "nan", "inf", "0x10"}) {
    EXPECT_EQ(ns::observer_rates(std::string(bad), true), ns::observer_rates(std::nullopt, true)) << "'" << bad << "'";
    EXPECT_EQ(ns::observer_rates(std::string(bad), false), ns::observer_rates(std::nullopt, false)) << "'" << bad << "'";
  }
  for (const Row& row : rows) {
    const std::string label = (row.hz ? "'" + *row.hz + "'" : std::string("unset")) + (row.control ? " on" : " off");
    const ns::ObserverRates rates = ns::observer_rates(row.hz, row.control);
    EXPECT_EQ(rates.hz, row.want_hz) << label;
    EXPECT_EQ(rates.tick_rate, row.tick_rate) << label;
    EXPECT_EQ(rates.period.count(), row.period_us) << label;
    EXPECT_EQ(rates.ticks_per_second, row.ticks_per_second) << label;
    ns::PublishPhase phase(rates.publish_ratio);
    std::vector<int> publishing;
    for (int tick = 1; tick <= 24; ++tick) {
      if (phase.tick()) publishing.push_back(tick);
    }
    EXPECT_EQ(publishing, row.publishing) << label;
  }
}

TEST(ObserverRates, OneHertzPublishesEveryTwentiethTickOverALongRun) {
  ns::PublishPhase phase(ns::observer_rates(std::nullopt, false).publish_ratio);
  int published = 0;
  for (int tick = 1; tick <= 20'000; ++tick) {
    if (phase.tick()) {
      ++published;
      ASSERT_EQ(tick % 20, 1) << "tick " << tick;
    }
  }
  EXPECT_EQ(published, 1000);
}

TEST(ObserverTick, NackWindowFollowsRttAndTheStoredDeadline) {
  struct Row {
    float rtt_ms;
    std::optional<std::uint64_t> deadline;
    std::int64_t want_ms;
  };
  const std::vector<Row> rows = {
      {0, std::nullopt, 1000},   {400, std::nullopt, 1430}, {800, std::nullopt, 2000},
      {100, std::nullopt, 1000}, {0, 1500, 1500},           {0, std::numeric_limits<std::uint64_t>::max() - 1, 2000},
      {300.7f, std::nullopt, 1082},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ns::nack_window(row.rtt_ms, row.deadline).count(), row.want_ms) << row.rtt_ms;
  }
}

velko::network::quic_stats::TransportHealth health_of(std::uint64_t connection_id, std::uint64_t rtt_us = 20'000) {
  velko::network::quic_stats::TransportHealth h;
  h.connection_id = connection_id;
  h.rtt_us = rtt_us;
  return h;
}

TEST(ObserverTick, ConnectionChangesAndAge) {
  const Instant t0 = std::chrono::steady_clock::now();
  ns::TickState state(t0);
  struct Row {
    std::optional<std::uint64_t> id;  // none: no transport health
    std::uint64_t want_id;
    std::uint64_t want_changes;
    std::uint64_t want_age_ms;
  };
  const std::vector<Row> rows = {
      {0, 0, 0, 0}, {7, 7, 0, 0}, {9, 9, 1, 0}, {9, 9, 1, 1000}, {std::nullopt, 9, 1, 2000}, {0, 9, 1, 3000},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ns::TickInputs in;
    in.tick_count = i + 1;
    if (rows[i].id) in.health = health_of(*rows[i].id);
    const ns::NetworkState s = ns::build_tick(state, in, t0 + std::chrono::seconds(i));
    EXPECT_EQ(s.transport_connection_id, rows[i].want_id) << "tick " << i + 1;
    EXPECT_EQ(s.transport_connection_changes, rows[i].want_changes) << "tick " << i + 1;
    EXPECT_EQ(s.transport_connection_age_ms, rows[i].want_age_ms) << "tick " << i + 1;
    EXPECT_EQ(s.sequence_number, i + 1);
  }
}

TEST(ObserverTick, PerSecondRatesFromThePreviousTick) {
  const Instant t0 = std::chrono::steady_clock::now();
  ns::TickState state(t0);
  ns::TickInputs in;
  in.forecast = velko::network::stats_driver::ForecastSnapshot{};
  in.forecast->queuing_delay_ms = 10;
  in.forecast->loss_rate = 0.02f;
  in.health = health_of(1, 20'000);
  in.health->congestion_events = 5;
  const ns::NetworkState first = ns::build_tick(state, in, t0);
  EXPECT_EQ(first.derived.d_qdelay_ms_per_s, 0.0f);
  EXPECT_EQ(first.derived.d_rtt_ms_per_s, 0.0f);
  EXPECT_EQ(first.derived.congestion_events_per_s, 0.0f);

  in.forecast->queuing_delay_ms = 15;
  in.forecast->loss_rate = 0.01f;
  in.health = health_of(1, 30'000);
  in.health->congestion_events = 7;
  const ns::NetworkState second = ns::build_tick(state, in, t0 + 50ms);
  EXPECT_FLOAT_EQ(second.derived.d_qdelay_ms_per_s, 100.0f);
  EXPECT_FLOAT_EQ(second.derived.d_rtt_ms_per_s, 200.0f);
  EXPECT_NEAR(second.derived.d_loss_per_s, -0.2f, 1e-5f);
  EXPECT_FLOAT_EQ(second.derived.congestion_events_per_s, 40.0f);

  // Fewer congestion events (a new connection) count as none; a tick at the same instant
  // divides by 1 ms, not by zero.
  in.health->congestion_events = 1;
  in.forecast->queuing_delay_ms = 16;
  const ns::NetworkState third = ns::build_tick(state, in, t0 + 50ms);
  EXPECT_EQ(third.derived.congestion_events_per_s, 0.0f);
  EXPECT_FLOAT_EQ(third.derived.d_qdelay_ms_per_s, 1000.0f);
}

TEST(ObserverTick, ForecastHealthAndExternalValuesWithRatiosAndValidity) {
  const Instant t0 = std::chrono::steady_clock::now();
  ns::TickState state(t0);

  // Nothing gathered yet: zeros, "no forecast", and -1 for the NACK loss.
  const ns::NetworkState empty = ns::build_tick(state, ns::TickInputs{}, t0);
  EXPECT_EQ(empty.ceiling_kbps, 0u);
  EXPECT_EQ(empty.rtt_ms, 0.0f);
  EXPECT_EQ(empty.nack_loss_rate, -1.0f);
  EXPECT_EQ(empty.validity, (ns::Validity{.forecast_active = false, .e2e_valid = false, .arq_valid = false}));
  EXPECT_EQ(empty.derived, ns::Derived{});
  EXPECT_FALSE(empty.ge.has_value());

  ns::TickInputs in;
  in.tick_count = 3;
  in.session_id = "s-1";
  in.forecast = velko::network::stats_driver::ForecastSnapshot{};
  in.forecast->regime = velko::network::network_forecast::NetworkRegime::Volatile;
  in.forecast->target_bitrate_kbps = 2000;
  in.forecast->throughput_bps = 1'500'000;
  in.forecast->queuing_delay_ms = 12;
  in.forecast->loss_rate = 0.5f;
  in.forecast->garch_sigma_ms = 3;
  in.health = health_of(4, 40'000);
  in.health->cwnd = 64'000;
  in.health->black_holes_detected = 2;
  in.health->current_mtu = 1350;
  in.health->frame_rx_stream = 11;
  in.health->udp_tx_datagrams = 12;
  in.external.e2e_rtt_ms = 100;
  in.external.wire_mode = "datagram";
  in.external.arq = ns::ArqStats{.gaps_opened = 3};
  in.external.actions.bitrate_kbps = 900;
  in.nack_loss = 0.25f;
  in.burst.max_run = 6;
  in.clock.wall_unix_us = 1'700'000'000'123'456;
  const ns::NetworkState s = ns::build_tick(state, in, t0 + 1s);
  EXPECT_EQ(s.sequence_number, 3u);
  EXPECT_EQ(s.session_id, "s-1");
  EXPECT_EQ(s.timestamp_ms, 1'700'000'000'123u);
  EXPECT_EQ(s.regime, velko::network::network_forecast::NetworkRegime::Volatile);
  EXPECT_EQ(s.ceiling_kbps, 2000u);
  EXPECT_EQ(s.rtt_ms, 40.0f);
  EXPECT_EQ(s.router_rtt_ms, 40.0f);
  EXPECT_EQ(s.cwnd_bytes, 64'000u);
  EXPECT_EQ(s.black_holes, 2u);
  EXPECT_EQ(s.mtu, 1350);
  EXPECT_EQ(s.frame_rx_stream, 11u);
  EXPECT_EQ(s.udp_tx_datagrams, 12u);
  EXPECT_EQ(s.segment_b_ms, 60.0f);
  EXPECT_EQ(s.nack_loss_rate, 0.25f);
  EXPECT_EQ(s.wire_mode, "datagram");
  EXPECT_EQ(s.actions.bitrate_kbps, 900u);
  EXPECT_EQ(s.burst.max_run, 6);
  EXPECT_EQ(s.validity, (ns::Validity{.forecast_active = true, .e2e_valid = true, .arq_valid = true}));
  EXPECT_FLOAT_EQ(s.derived.qdelay_over_rtt, 0.3f);
  EXPECT_FLOAT_EQ(s.derived.throughput_over_ceiling, 0.75f);
  EXPECT_FLOAT_EQ(s.derived.loss_rtt_product, 20.0f);
  EXPECT_FLOAT_EQ(s.derived.segment_b_frac, 0.6f);

  // An end-to-end RTT below the transport's leaves no segment B; without transport health
  // there is none either.
  in.external.e2e_rtt_ms = 30;
  EXPECT_EQ(ns::build_tick(state, in, t0 + 2s).segment_b_ms, 0.0f);
  in.external.e2e_rtt_ms = 100;
  in.health.reset();
  EXPECT_EQ(ns::build_tick(state, in, t0 + 3s).segment_b_ms, 0.0f);
}

TEST(ObserverTick, ClockRules) {
  velko::core::TimeSyncHealth synced;
  synced.synced = true;
  synced.rtt_us = 900;
  velko::core::RelayTimeHealth disowned;
  disowned.clock_synchronized = false;
  velko::core::RelayTimeHealth with_max;
  with_max.clock_synchronized = true;
  with_max.clock_max_error_us = 40;
  with_max.clock_est_error_us = 30;
  velko::core::RelayTimeHealth with_est;
  with_est.clock_est_error_us = 30;
  const auto with_relay = [&](const velko::core::RelayTimeHealth& relay) {
    velko::core::TimeSyncHealth h = synced;
    h.relay = relay;
    return h;
  };
  velko::core::TimeSyncHealth unsynced;  // no round trip while not synced

  struct Row {
    const char* label;
    std::optional<velko::core::TimeSyncHealth> health;
    std::optional<std::uint64_t> fabric;
    std::optional<std::uint64_t> want_fabric;
    std::optional<std::uint64_t> want_uncertainty;
  };
  const std::vector<Row> rows = {
      {"no time sync", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"synced, no relay health", synced, 5'000, 5'000, 450},
      {"relay not synchronised", with_relay(disowned), 5'000, std::nullopt, 450},
      {"relay maximum error", with_relay(with_max), 5'000, 5'000, 40},
      {"relay estimated error", with_relay(with_est), 5'000, 5'000, 30},
      {"not synced", unsynced, std::nullopt, std::nullopt, std::nullopt},
  };
  const Instant t0 = std::chrono::steady_clock::now();
  for (const Row& row : rows) {
    ns::TickState state(t0);
    ns::TickInputs in;
    in.clock = ft::clock_stamp_from(row.health, row.fabric, 1'000'000);
    const ns::NetworkState s = ns::build_tick(state, in, t0);
    EXPECT_EQ(s.fabric_us, row.want_fabric) << row.label;
    EXPECT_EQ(s.clock_valid, row.want_fabric.has_value()) << row.label;
    EXPECT_EQ(s.clock_uncertainty_us, row.want_uncertainty) << row.label;
  }
}

TEST(ObserverTick, GilbertElliottParametersSettleAfterRegularRuns) {
  const Instant t0 = std::chrono::steady_clock::now();
  ns::TickState state(t0);
  ns::TickInputs with_runs;
  with_runs.external.arq = ns::ArqStats{};
  with_runs.external.arq->loss_runs = ns::LossRunStats{.mean_run = 2.0f, .mean_good_run = 50.0f, .runs_observed = 5};
  ns::TickInputs without;
  without.external.arq = ns::ArqStats{};  // no loss runs: the fit relaxes

  struct Row {
    const ns::TickInputs* in;
    std::chrono::seconds at;
    bool present;
    bool settled;
  };
  const std::vector<Row> rows = {
      {&without, 0s, false, false},  {&with_runs, 1s, true, false}, {&with_runs, 5s, true, false},
      {&with_runs, 6s, true, true},  {&without, 7s, true, true},    {&without, 18s, true, false},
  };
  for (const Row& row : rows) {
    const ns::NetworkState s = ns::build_tick(state, *row.in, t0 + row.at);
    ASSERT_EQ(s.ge.has_value(), row.present) << row.at.count() << " s";
    if (!s.ge) continue;
    EXPECT_EQ(s.ge->settled, row.settled) << row.at.count() << " s";
    EXPECT_GT(s.ge->p, 0.0f);
    EXPECT_LT(s.ge->r, 1.0f);
  }
}

TEST(ObserverLines, ClassifierAndSummaryTexts) {
  ns::NetworkState s;
  s.regime = velko::network::network_forecast::NetworkRegime::Degrading;
  s.regime_reason = velko::network::network_forecast::RegimeReason::None;
  s.nack_loss_rate = 0.25f;
  s.throughput_bps = 2'000'000;
  s.ceiling_kbps = 2500;
  s.derived.throughput_over_ceiling = 0.8f;
  s.garch_sigma_ms = 1.25f;
  s.rtt_ms = 42.5f;
  velko::network::stats_driver::ForecastSnapshot f;
  f.qdelay_floor_ms = 3.04f;
  f.queuing_delay_ms = 7.26f;
  f.standing_queue = true;
  EXPECT_EQ(ns::classifier_line(s, f),
            "[classifier] floor=3.0ms qd=7.3ms standing=true regime=1 reason=None nack_loss=0.250 goodput=1500kbps "
            "ceil=2500kbps tput/ceil=0.80 sigma=1.2ms rtt=42.5ms");
  // A negative NACK loss (unknown) leaves the throughput as it is.
  s.nack_loss_rate = -1.0f;
  EXPECT_NE(ns::classifier_line(s, std::nullopt).find(" nack_loss=-1.000 goodput=2000kbps "), std::string::npos)
      << ns::classifier_line(s, std::nullopt);

  EXPECT_NE(ns::summary_line(s).find(" ge[none] arq[none]"), std::string::npos) << ns::summary_line(s);
  s.ge = ns::GeParams{.p = 0.01f, .r = 0.5f, .settled = true};
  s.arq = ns::ArqStats{.gaps_opened = 1, .gaps_expired = 2, .nacks_sent = 3, .repairs_received = 4,
                       .rlnc_presumed_recoverable = 5, .rlnc_presumed_but_expired = 6};
  const std::string plain = ns::summary_line(s);
  EXPECT_NE(plain.find(" ge[p=0.0100 r=0.500 mean_run=2.0 settled=true] arq[opened=1 expired=2 nacks=3 repairs=4 "
                       "rlnc_presumed=5 presumed_but_expired=6]"),
            std::string::npos)
      << plain;
  EXPECT_TRUE(plain.starts_with("[brain-observe] regime=1 mode=unknown issue=none pub_pressure=false "
                                "enqueue=0.00ms(streak=0 hard=false) egress=1.00(windows=0) loss=0.000 "))
      << plain;
  s.arq->loss_runs = ns::LossRunStats{.max_run = 9, .p95_run = 4, .runs_observed = 12};
  EXPECT_NE(ns::summary_line(s).find("presumed_but_expired=6 loss_runs[max=9 p95=4 n=12]]"), std::string::npos);

  s.black_holes = 1;
  s.mtu = 1200;
  s.validity.arq_valid = true;
  s.regime_dwell_sec = 2.5f;
  EXPECT_EQ(ns::summary_plus_line(s),
            "[brain-observe+] qd/rtt=0.00 tput/ceil=0.80 loss·rtt=0.0 segB/e2e=0.00 | dQd=0.0 dRtt=0.0 dLoss=0.000 "
            "cong/s=0.0 | bh=1 mtu=1200 rxDgram=0 rxStream=0 | valid(fc=false e2e=false arq=true) | "
            "reg(reason=None dwell=2.5s settled=false)");
}

velko::core::auth::ClientCert test_cert() {
  velko::core::auth::ClientCert cert;
  cert.cert_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  cert.key_pem = qurel::config::SecretString(std::string(300, 'k'));
  return cert;
}

TEST(TelemetrySessionConfig, TheSettingsReadBackThroughTheStacksReader) {
  const velko::core::auth::ClientCert cert = test_cert();
  for (const bool insecure : {false, true}) {
    auto text = ns::telemetry_session_config_json("quic/127.0.0.1:7447?multistream=1;mixed_rel=1", cert, insecure);
    ASSERT_TRUE(text.has_value());
    auto config = qurel::config::Config::from_json5(text->expose_secret());
    ASSERT_TRUE(config.has_value()) << config.error();
    const auto get = [&](std::string_view path) { return config->get_json(path).value_or("<none>"); };
    EXPECT_EQ(get("mode"), R"("client")");
    EXPECT_EQ(get("connect/endpoints"), R"(["quic/127.0.0.1:7447?multistream=1;mixed_rel=1"])");
    EXPECT_EQ(get("connect/timeout_ms"), "15000");
    EXPECT_EQ(get("connect/exit_on_failure"), "true");
    EXPECT_EQ(get("connect/retry"), R"({"period_init_ms":500,"period_max_ms":5000,"period_increase_factor":2.0})");
    EXPECT_EQ(get("scouting/multicast/enabled"), "false");
    EXPECT_EQ(get("scouting/gossip/enabled"), "false");
    EXPECT_EQ(get("transport/link/tls/enable_mtls"), "true");
    EXPECT_EQ(get("transport/link/tls/connect_certificate_base64"),
              "\"" + velko::core::base64::encode(cert.cert_pem) + "\"");
    EXPECT_EQ(get("transport/link/tls/verify_name_on_connect"), insecure ? "false" : "true");
    EXPECT_EQ(get("transport/link/tx/threads"), "1");
    EXPECT_EQ(get("transport/link/tx/queue/congestion_control/drop/wait_before_drop"), "10000");
    EXPECT_EQ(get("transport/link/tx/queue/congestion_control/drop/max_wait_before_drop_fragments"), "50000");
    EXPECT_EQ(get("transport/link/tx/queue/batching/enabled"), "true");
    EXPECT_EQ(get("transport/link/tx/queue/batching/time_limit"), "500");
    // The key is in the document, in base64.
    EXPECT_NE(text->expose_secret().find(velko::core::base64::encode(cert.key_pem.expose_secret())), std::string::npos);
  }
}

TEST(TelemetrySessionConfig, AnEndpointCannotAddSettings) {
  const std::string hostile = R"(quic/127.0.0.1:1","listen":{"endpoints":["tcp/127.0.0.1:1"]},"x":")";
  auto text = ns::telemetry_session_config_json(hostile, test_cert(), false);
  ASSERT_TRUE(text.has_value());
  const auto document = nlohmann::json::parse(text->expose_secret());
  EXPECT_FALSE(document.contains("listen"));
  EXPECT_FALSE(document.contains("x"));
  EXPECT_EQ(document["connect"]["endpoints"], nlohmann::json::array({hostile}));
  // The stack reads the whole text as the one endpoint (and refuses it when opening).
  auto config = qurel::config::Config::from_json5(text->expose_secret());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->get_json("listen/endpoints"), qurel::config::Config{}.get_json("listen/endpoints"));

  EXPECT_FALSE(ns::telemetry_session_config_json("quic/\xff:1", test_cert(), false).has_value());
}

}  // namespace
}  // namespace network_state_observer_test
