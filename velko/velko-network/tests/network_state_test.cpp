// The network-state record's two JSON forms: the published text (declaration order) and the
// generic value (keys sorted), their null and omission rules.
#include <velko/network/network_state.hpp>

#include <velko/core/json_write.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace network_state_test {
namespace {

namespace ns = velko::network::network_state;
using velko::network::network_forecast::NetworkRegime;
using velko::network::network_forecast::RegimeReason;

// Every field and every optional set, with floats whose shortest digits are plain.
ns::NetworkState full_state() {
  ns::NetworkState s;
  s.sequence_number = 42;
  s.timestamp_ms = 1'700'000'000'123;
  s.fabric_us = 1'700'000'000'123'456;
  s.clock_valid = true;
  s.clock_uncertainty_us = 850;
  s.session_id = "s-1";
  s.regime = NetworkRegime::Degrading;
  s.regime_dwell_sec = 2.5f;
  s.regime_reason = RegimeReason::Loss;
  s.min_rtt_settled = true;
  s.loss_rate = 0.1f;
  s.nack_loss_rate = 0.05f;
  s.queuing_delay_ms = 12.5f;
  s.garch_sigma_ms = 3.25f;
  s.jitter_hint_ms = 4.75f;
  s.ceiling_kbps = 3500;
  s.rtt_ms = 41.5f;
  s.cwnd_bytes = 60'000;
  s.congestion_events = 7;
  s.cwnd_utilization = 0.75f;
  s.throughput_bps = 3'200'000;
  s.e2e_jitter_ms = 1.5f;
  s.router_rtt_ms = 41.5f;
  s.glass_to_glass_ms = 120.0f;
  s.e2e_rtt_ms = 60.0f;
  s.real_jitter_ms = 2.0f;
  s.segment_b_ms = 18.5f;
  s.wire_mode = "datagram";
  s.path_issue = "quic_ack_starvation";
  s.publisher_pressure = {.reliable_enqueue_latest_ms = 3.5f,
                          .reliable_enqueue_ewma_ms = 2.25f,
                          .reliable_slow_streak = 9,
                          .reliable_hard_stall = false,
                          .wire_egress_ratio = 0.875f,
                          .egress_deficit_windows = 2,
                          .sustained = true};
  s.arq = ns::ArqStats{.gaps_opened = 10,
                       .gaps_expired = 1,
                       .nacks_sent = 12,
                       .repairs_received = 8,
                       .rlnc_presumed_recoverable = 3,
                       .rlnc_presumed_but_expired = 1,
                       .loss_runs = ns::LossRunStats{.max_run = 6,
                                                     .p95_run = 5,
                                                     .p50_run = 2,
                                                     .mean_run = 2.5f,
                                                     .mean_good_run = 40.5f,
                                                     .runs_observed = 4,
                                                     .hist = {{{1, 2}, {6, 1}}}}};
  s.burst = {.runs_observed = 3, .mean_run = 2.0f, .p95_run = 3, .max_run = 8};
  s.ge = ns::GeParams{.p = 0.025f, .r = 0.4f, .settled = true};
  s.transport_connection_id = 77;
  s.transport_connection_changes = 1;
  s.transport_connection_age_ms = 5000;
  s.black_holes = 0;
  s.mtu = 1350;
  s.udp_tx_datagrams = 900;
  s.udp_rx_bytes = 64'000;
  s.frame_tx_datagram = 800;
  s.frame_tx_stream = 20;
  s.frame_rx_datagram = 5;
  s.frame_rx_stream = 30;
  s.derived = {.qdelay_over_rtt = 0.25f,
               .throughput_over_ceiling = 0.5f,
               .loss_rtt_product = 4.5f,
               .segment_b_frac = 0.25f,
               .d_qdelay_ms_per_s = -1.5f,
               .d_rtt_ms_per_s = 0.5f,
               .d_loss_per_s = 0.0f,
               .congestion_events_per_s = 1.0f};
  s.validity = {.forecast_active = true, .e2e_valid = true, .arq_valid = true};
  s.actions = {.bitrate_kbps = 2500,
               .gop_frames = 60,
               .fps_cap = 15,
               .intra_refresh = true,
               .wire_mode_forced = "reliable",
               .resolution = {{1280, 720}},
               .repair_rate = 0.125f,
               .window = 32,
               .arq_hold_off_ms = 10,
               .arq_renack_ms = 40,
               .arq_deadline_ms = 120,
               .keyframes_forced = 3};
  return s;
}

std::string text_of(const ns::NetworkState& s) {
  auto text = ns::to_text(s);
  EXPECT_TRUE(text.has_value()) << text.error().text;
  return text.value_or("");
}

nlohmann::json generic_of(const ns::NetworkState& s) {
  nlohmann::json value;
  ns::to_json(value, s);
  return value;
}

// The published text read back with its order kept.
nlohmann::ordered_json parsed(const ns::NetworkState& s) { return nlohmann::ordered_json::parse(text_of(s)); }

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(NetworkStateText, GoldenRecordWithEveryFieldSet) {
  EXPECT_EQ(text_of(full_state()),
            R"({"schema_version":1,"sequence_number":42,"timestamp_ms":1700000000123,"fabric_us":1700000000123456,)"
            R"("clock_valid":true,"clock_uncertainty_us":850,"session_id":"s-1","regime":1,"regime_dwell_sec":2.5,)"
            R"("regime_reason":"Loss","min_rtt_settled":true,"loss_rate":0.1,"nack_loss_rate":0.05,)"
            R"("queuing_delay_ms":12.5,"garch_sigma_ms":3.25,"jitter_hint_ms":4.75,"ceiling_kbps":3500,)"
            R"("rtt_ms":41.5,"cwnd_bytes":60000,"congestion_events":7,"cwnd_utilization":0.75,)"
            R"("throughput_bps":3200000,"e2e_jitter_ms":1.5,"router_rtt_ms":41.5,"glass_to_glass_ms":120.0,)"
            R"("e2e_rtt_ms":60.0,"real_jitter_ms":2.0,"segment_b_ms":18.5,"wire_mode":"datagram",)"
            R"("path_issue":"quic_ack_starvation",)"
            R"("publisher_pressure":{"reliable_enqueue_latest_ms":3.5,"reliable_enqueue_ewma_ms":2.25,)"
            R"("reliable_slow_streak":9,"reliable_hard_stall":false,"wire_egress_ratio":0.875,)"
            R"("egress_deficit_windows":2,"sustained":true},)"
            R"("arq":{"gaps_opened":10,"gaps_expired":1,"nacks_sent":12,"repairs_received":8,)"
            R"("rlnc_presumed_recoverable":3,"rlnc_presumed_but_expired":1,)"
            R"("loss_runs":{"max_run":6,"p95_run":5,"p50_run":2,"mean_run":2.5,"mean_good_run":40.5,)"
            R"("runs_observed":4,"hist":[[1,2],[6,1]]}},)"
            R"("burst":{"runs_observed":3,"mean_run":2.0,"p95_run":3,"max_run":8},)"
            R"("ge":{"p":0.025,"r":0.4,"settled":true},)"
            R"("transport_connection_id":77,"transport_connection_changes":1,"transport_connection_age_ms":5000,)"
            R"("black_holes":0,"mtu":1350,"udp_tx_datagrams":900,"udp_rx_bytes":64000,"frame_tx_datagram":800,)"
            R"("frame_tx_stream":20,"frame_rx_datagram":5,"frame_rx_stream":30,)"
            R"("derived":{"qdelay_over_rtt":0.25,"throughput_over_ceiling":0.5,"loss_rtt_product":4.5,)"
            R"("segment_b_frac":0.25,"d_qdelay_ms_per_s":-1.5,"d_rtt_ms_per_s":0.5,"d_loss_per_s":0.0,)"
            R"("congestion_events_per_s":1.0},)"
            R"("validity":{"forecast_active":true,"e2e_valid":true,"arq_valid":true},)"
            R"("actions":{"bitrate_kbps":2500,"gop_frames":60,"fps_cap":15,"intra_refresh":true,)"
            R"("wire_mode_forced":"reliable","resolution":[1280,720],"repair_rate":0.125,"window":32,)"
            R"("arq_hold_off_ms":10,"arq_renack_ms":40,"arq_deadline_ms":120,"keyframes_forced":3}})");
}

TEST(NetworkStateGenericValue, GoldenRecordWithKeysSortedByName) {
  EXPECT_EQ(velko::core::json::write(generic_of(full_state())).value(),
            R"({"actions":{"arq_deadline_ms":120,"arq_hold_off_ms":10,"arq_renack_ms":40,"bitrate_kbps":2500,)"
            R"("fps_cap":15,"gop_frames":60,"intra_refresh":true,"keyframes_forced":3,"repair_rate":0.125,)"
            R"("resolution":[1280,720],"window":32,"wire_mode_forced":"reliable"},)"
            R"("arq":{"gaps_expired":1,"gaps_opened":10,)"
            R"("loss_runs":{"hist":[[1,2],[6,1]],"max_run":6,"mean_good_run":40.5,"mean_run":2.5,"p50_run":2,)"
            R"("p95_run":5,"runs_observed":4},)"
            R"("nacks_sent":12,"repairs_received":8,"rlnc_presumed_but_expired":1,"rlnc_presumed_recoverable":3},)"
            R"("black_holes":0,"burst":{"max_run":8,"mean_run":2.0,"p95_run":3,"runs_observed":3},)"
            R"("ceiling_kbps":3500,"clock_uncertainty_us":850,"clock_valid":true,"congestion_events":7,)"
            R"("cwnd_bytes":60000,"cwnd_utilization":0.75,)"
            R"("derived":{"congestion_events_per_s":1.0,"d_loss_per_s":0.0,"d_qdelay_ms_per_s":-1.5,)"
            R"("d_rtt_ms_per_s":0.5,"loss_rtt_product":4.5,"qdelay_over_rtt":0.25,"segment_b_frac":0.25,)"
            R"("throughput_over_ceiling":0.5},)"
            R"("e2e_jitter_ms":1.5,"e2e_rtt_ms":60.0,"fabric_us":1700000000123456,"frame_rx_datagram":5,)"
            R"("frame_rx_stream":30,"frame_tx_datagram":800,"frame_tx_stream":20,)"
            R"("garch_sigma_ms":3.25,"ge":{"p":0.025,"r":0.4,"settled":true},"glass_to_glass_ms":120.0,)"
            R"("jitter_hint_ms":4.75,"loss_rate":0.1,"min_rtt_settled":true,"mtu":1350,"nack_loss_rate":0.05,)"
            R"("path_issue":"quic_ack_starvation",)"
            R"("publisher_pressure":{"egress_deficit_windows":2,"reliable_enqueue_ewma_ms":2.25,)"
            R"("reliable_enqueue_latest_ms":3.5,"reliable_hard_stall":false,"reliable_slow_streak":9,)"
            R"("sustained":true,"wire_egress_ratio":0.875},)"
            R"("queuing_delay_ms":12.5,"real_jitter_ms":2.0,"regime":1,"regime_dwell_sec":2.5,)"
            R"("regime_reason":"Loss","router_rtt_ms":41.5,"rtt_ms":41.5,"schema_version":1,"segment_b_ms":18.5,)"
            R"("sequence_number":42,"session_id":"s-1","throughput_bps":3200000,"timestamp_ms":1700000000123,)"
            R"("transport_connection_age_ms":5000,"transport_connection_changes":1,"transport_connection_id":77,)"
            R"("udp_rx_bytes":64000,"udp_tx_datagrams":900,)"
            R"("validity":{"arq_valid":true,"e2e_valid":true,"forecast_active":true},"wire_mode":"datagram"})");
}

TEST(NetworkStateJson, NullAndOmissionRules) {
  struct Row {
    const char* name;
    std::function<void(ns::NetworkState&)> change;
    std::function<void(const nlohmann::ordered_json&)> check;
  };
  const std::vector<Row> rows = {
      {.name = "a record built before any time sync keeps the three clock keys, null and false",
       .change = [](ns::NetworkState& s) { s = ns::NetworkState{}; },
       .check =
           [](const nlohmann::ordered_json& j) {
             ASSERT_TRUE(j.contains("fabric_us") && j.contains("clock_uncertainty_us"));
             EXPECT_TRUE(j["fabric_us"].is_null());
             EXPECT_EQ(j["clock_valid"], false);
             EXPECT_TRUE(j["clock_uncertainty_us"].is_null());
             // The forecast's fields start at its first variants.
             EXPECT_EQ(j["regime"], 0);
             EXPECT_EQ(j["regime_reason"], "None");
             EXPECT_EQ(j["nack_loss_rate"], -1.0);
           }},
      {.name = "a session id sits between clock_uncertainty_us and regime",
       .change = [](ns::NetworkState&) {},
       .check =
           [](const nlohmann::ordered_json& j) {
             const auto keys = keys_of(j);
             const auto at = std::find(keys.begin(), keys.end(), "session_id");
             ASSERT_NE(at, keys.end());
             EXPECT_EQ(*(at - 1), "clock_uncertainty_us");
             EXPECT_EQ(*(at + 1), "regime");
           }},
      {.name = "without a session id the key is absent, not null",
       .change = [](ns::NetworkState& s) { s.session_id.reset(); },
       .check = [](const nlohmann::ordered_json& j) { EXPECT_FALSE(j.contains("session_id")); }},
      {.name = "no ARQ statistics: arq null and arq_valid false",
       .change =
           [](ns::NetworkState& s) {
             s.arq.reset();
             s.validity.arq_valid = false;
           },
       .check =
           [](const nlohmann::ordered_json& j) {
             ASSERT_TRUE(j.contains("arq"));
             EXPECT_TRUE(j["arq"].is_null());
             EXPECT_EQ(j["validity"]["arq_valid"], false);
           }},
      {.name = "ARQ statistics without loss runs: exactly the six counters",
       .change = [](ns::NetworkState& s) { s.arq->loss_runs.reset(); },
       .check =
           [](const nlohmann::ordered_json& j) {
             EXPECT_EQ(keys_of(j["arq"]),
                       (std::vector<std::string>{"gaps_opened", "gaps_expired", "nacks_sent", "repairs_received",
                                                 "rlnc_presumed_recoverable", "rlnc_presumed_but_expired"}));
           }},
      {.name = "loss runs without a histogram leave hist out",
       .change = [](ns::NetworkState& s) { s.arq->loss_runs->hist.reset(); },
       .check = [](const nlohmann::ordered_json& j) { EXPECT_FALSE(j["arq"]["loss_runs"].contains("hist")); }},
      {.name = "no Gilbert-Elliott fit: ge absent",
       .change = [](ns::NetworkState& s) { s.ge.reset(); },
       .check = [](const nlohmann::ordered_json& j) { EXPECT_FALSE(j.contains("ge")); }},
      {.name = "a fit always has p, r and settled",
       .change = [](ns::NetworkState& s) { s.ge = ns::GeParams{}; },
       .check =
           [](const nlohmann::ordered_json& j) {
             EXPECT_EQ(keys_of(j["ge"]), (std::vector<std::string>{"p", "r", "settled"}));
           }},
      {.name = "no lever recorded: actions is the empty object",
       .change = [](ns::NetworkState& s) { s.actions = {}; },
       .check =
           [](const nlohmann::ordered_json& j) {
             EXPECT_TRUE(j["actions"].is_object());
             EXPECT_TRUE(j["actions"].empty());
           }},
      {.name = "only a bitrate recorded: actions holds only bitrate_kbps",
       .change = [](ns::NetworkState& s) { s.actions = {.bitrate_kbps = 900}; },
       .check = [](const nlohmann::ordered_json& j) { EXPECT_EQ(j["actions"], nlohmann::ordered_json({{"bitrate_kbps", 900}})); }},
      {.name = "NaN and infinite floats are null and the text stays JSON",
       .change =
           [](ns::NetworkState& s) {
             s.loss_rate = std::numeric_limits<float>::quiet_NaN();
             s.rtt_ms = std::numeric_limits<float>::infinity();
             s.actions.repair_rate = -std::numeric_limits<float>::infinity();
           },
       .check =
           [](const nlohmann::ordered_json& j) {
             EXPECT_TRUE(j["loss_rate"].is_null());
             EXPECT_TRUE(j["rtt_ms"].is_null());
             EXPECT_TRUE(j["actions"]["repair_rate"].is_null());
           }},
      {.name = "the text lists schema_version first and actions last",
       .change = [](ns::NetworkState&) {},
       .check =
           [](const nlohmann::ordered_json& j) {
             const auto keys = keys_of(j);
             EXPECT_EQ(keys.size(), 48u);
             EXPECT_EQ(keys.front(), "schema_version");
             EXPECT_EQ(keys.back(), "actions");
           }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ns::NetworkState s = full_state();
    row.change(s);
    // parsed() reads the text back with a JSON parser: it throws on text that is not JSON.
    row.check(parsed(s));
  }
}

TEST(NetworkStateGenericValue, SortsKeysAndHoldsNullForNonFiniteFloats) {
  ns::NetworkState s = full_state();
  s.loss_rate = std::numeric_limits<float>::quiet_NaN();
  const nlohmann::json value = generic_of(s);
  EXPECT_EQ(value.begin().key(), "actions");
  EXPECT_EQ((--value.end()).key(), "wire_mode");
  // "validity" is the last of the records nested in it.
  EXPECT_EQ((--(--value.end())).key(), "validity");
  EXPECT_TRUE(value["loss_rate"].is_null());
  // The same keys and values as the text, whatever the order.
  EXPECT_EQ(value, nlohmann::json::parse(text_of(s)));
}

TEST(NetSnapshotJson, GenericValueSorted) {
  const ns::NetSnapshot snap{.wire_mode = "mixed",
                             .path_issue = "none",
                             .burst_mean_run = 1.5f,
                             .burst_p95_run = 3,
                             .burst_max_run = 8,
                             .burst_runs_observed = 4};
  nlohmann::json value;
  ns::to_json(value, snap);
  EXPECT_EQ(velko::core::json::write(value).value(),
            R"({"burst_max_run":8,"burst_mean_run":1.5,"burst_p95_run":3,"burst_runs_observed":4,)"
            R"("path_issue":"none","wire_mode":"mixed"})");
}

TEST(NetworkStateText, InvalidUtf8InATextFieldIsAJsonError) {
  ns::NetworkState s = full_state();
  s.session_id = "\xff";
  EXPECT_FALSE(ns::to_text(s).has_value());
}

}  // namespace
}  // namespace network_state_test
