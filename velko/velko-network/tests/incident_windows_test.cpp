// Incident windows: the trigger reader, the collector's decisions, the window bounds and the
// selection over ring instances, the cut into parts, and the collector end to end between two
// sessions on loopback (the second plays the stall detector and the telemetry collector),
// answering from the process-wide rings, which the test fills directly.
#include <velko/network/incident_windows.hpp>
#include <velko/network/test_support/sealed_box.hpp>

#include <velko/core/base64.hpp>
#include <velko/core/json_write.hpp>
#include <velko/core/test_support/loopback_pair.hpp>

#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>
#include <qurel/test_support/scoped_env.hpp>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace incident_windows_test {
namespace {

using namespace std::chrono_literals;
namespace ft = velko::network::frame_telemetry;
namespace ns = velko::network::network_state;
using Decision = ft::IncidentCollector::Decision;

ft::IncidentTrigger trigger(std::string incident, std::string phase = "start", std::string session = "s1") {
  return {.incident_id = std::move(incident), .session_id = std::move(session), .track = "front",
          .phase = std::move(phase), .stall_start_epoch_ms = 1'000'000};
}

TEST(IncidentTriggerReader, DefaultsAndRefusals) {
  const auto bare = ft::read_incident_trigger(
      R"({"incident_id":"i1","session_id":"s1","track":"front","phase":"start","stall_start_epoch_ms":1000,"x":[1]})");
  ASSERT_TRUE(bare.has_value()) << bare.error().to_string();
  EXPECT_EQ(*bare, (ft::IncidentTrigger{.incident_id = "i1", .session_id = "s1", .track = "front", .phase = "start",
                                        .stall_start_epoch_ms = 1000}));
  EXPECT_FALSE(bare->clock_valid);
  EXPECT_EQ(bare->pre_ms, 5000u);
  EXPECT_EQ(bare->post_ms, 5000u);

  const auto full = ft::read_incident_trigger(
      R"({"incident_id":"i","session_id":"s","track":"t","phase":"close","stall_start_epoch_ms":1.5,)"
      R"("stall_end_epoch_ms":2,"stall_start_wall_epoch_ms":null,"stall_end_wall_epoch_ms":3,)"
      R"("stall_start_fabric_us":4e3,"stall_end_fabric_us":5,"clock_valid":true,"pre_ms":0,"post_ms":120000})");
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(*full, (ft::IncidentTrigger{.incident_id = "i", .session_id = "s", .track = "t", .phase = "close",
                                        .stall_start_epoch_ms = 1.5, .stall_end_epoch_ms = 2,
                                        .stall_end_wall_epoch_ms = 3, .stall_start_fabric_us = 4000,
                                        .stall_end_fabric_us = 5, .clock_valid = true, .pre_ms = 0,
                                        .post_ms = 120'000}));

  const std::string head = R"({"incident_id":"i","session_id":"s","track":"t","phase":"start")";
  struct Row {
    std::string text;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {head + "}", "missing field `stall_start_epoch_ms` at line 1 column 1"},
      {head + R"(,"stall_start_epoch_ms":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 88"},
      {head + R"(,"stall_start_epoch_ms":1,"phase":"close"})", "duplicate field `phase` at line 1 column 90"},
      {head + R"(,"stall_start_epoch_ms":1,"post_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 100"},
      {head + R"(,"stall_start_epoch_ms":1,"clock_valid":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 104"},
  };
  for (const Row& row : rows) {
    const auto read = ft::read_incident_trigger(row.text);
    ASSERT_FALSE(read.has_value()) << row.text;
    EXPECT_EQ(read.error().to_string(), row.refusal) << row.text;
  }
}

TEST(IncidentCollector, AnswersEachNewTriggerOnce) {
  ft::IncidentCollector collector;
  const auto decide = [&](const ft::IncidentTrigger& t) { return collector.decide(t, 0).decision; };
  EXPECT_EQ(decide(trigger("i1")), Decision::answer);
  EXPECT_EQ(decide(trigger("i1")), Decision::ignore) << "a retransmission";
  EXPECT_EQ(decide(trigger("i1")), Decision::ignore);
  EXPECT_EQ(decide(trigger("i1", "close")), Decision::answer) << "the close of the same incident";
  for (const char* phase : {"Start", "stop", " start", ""}) EXPECT_EQ(decide(trigger("i2", phase)), Decision::ignore);
  EXPECT_EQ(decide(trigger("i2", "start", "")), Decision::ignore) << "an empty session";
  EXPECT_EQ(decide(trigger("i1", "start", "s2")), Decision::answer) << "another session";

  // 1,024 keys are remembered: 1,025 distinct triggers forget the first.
  ft::IncidentCollector fresh;
  for (int i = 0; i < 1025; ++i) ASSERT_EQ(fresh.decide(trigger(std::to_string(i)), 0).decision, Decision::answer);
  EXPECT_EQ(fresh.decide(trigger("1"), 0).decision, Decision::ignore) << "the second is still remembered";
  EXPECT_EQ(fresh.decide(trigger("0"), 0).decision, Decision::answer) << "the first was forgotten";
}

TEST(IncidentCollector, AtMostSixtyFourWindowsLiveAndOneWarningPerBurst) {
  ft::IncidentCollector collector;
  for (std::size_t live = 0; live < 64; ++live) {
    ASSERT_EQ(collector.decide(trigger(std::to_string(live)), live).decision, Decision::answer);
  }
  const auto first = collector.decide(trigger("64"), 64);
  EXPECT_EQ(first.decision, Decision::too_many);
  EXPECT_TRUE(first.warn);
  const auto second = collector.decide(trigger("65"), 64);
  EXPECT_EQ(second.decision, Decision::too_many);
  EXPECT_FALSE(second.warn) << "one warning per burst";
  EXPECT_EQ(collector.decide(trigger("3"), 64).decision, Decision::ignore) << "answered ones stay answered";
  // Once a window ended, the dropped trigger's retransmission is answered: it was not remembered.
  EXPECT_EQ(collector.decide(trigger("64"), 63).decision, Decision::answer);
  const auto next_burst = collector.decide(trigger("66"), 64);
  EXPECT_TRUE(next_burst.warn) << "a new burst warns again";
}

TEST(WindowBounds, WallAndFabricBoundsAndTheWait) {
  struct Row {
    const char* name;
    ft::IncidentTrigger trigger;
    ft::WindowBounds bounds;
    std::chrono::milliseconds wait;
  };
  const ft::IncidentTrigger base = trigger("i");
  auto with = [&](auto change) {
    ft::IncidentTrigger t = base;
    change(t);
    return t;
  };
  const std::vector<Row> rows = {
      {"only the required members", base, {.wall_start_ms = 995'000, .wall_end_ms = 1'005'000}, 5000ms},
      {"post_ms 120000: a 30 s wait, the end 120 s after the stall",
       with([](auto& t) { t.post_ms = 120'000; }),
       {.wall_start_ms = 995'000, .wall_end_ms = 1'120'000},
       30'000ms},
      {"wall times before stall times",
       with([](auto& t) {
         t.stall_start_wall_epoch_ms = 2'000'000;
         t.stall_end_epoch_ms = 1'000'100;
         t.pre_ms = 10;
         t.post_ms = 20;
       }),
       {.wall_start_ms = 1'999'990, .wall_end_ms = 1'000'120},
       20ms},
      {"the wall end falls back to the wall start",
       with([](auto& t) { t.stall_start_wall_epoch_ms = 2'000'000; }),
       {.wall_start_ms = 1'995'000, .wall_end_ms = 2'005'000},
       5000ms},
      {"fabric bounds",
       with([](auto& t) {
         t.stall_start_fabric_us = 7e9;
         t.stall_end_fabric_us = 8e9;
       }),
       {.wall_start_ms = 995'000, .wall_end_ms = 1'005'000, .fabric_start_us = 7e9 - 5e6, .fabric_end_us = 8e9 + 5e6},
       5000ms},
      {"a fabric end without a start",
       with([](auto& t) { t.stall_end_fabric_us = 8e9; }),
       {.wall_start_ms = 995'000, .wall_end_ms = 1'005'000, .fabric_end_us = 8e9 + 5e6},
       5000ms},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ft::window_bounds(row.trigger), row.bounds) << row.name;
    EXPECT_EQ(ft::window_wait(row.trigger), row.wait) << row.name;
  }
}

// A ring with journeys of two tracks published at wall times (ms) and, for some, fabric times.
struct Journey {
  const char* track;
  std::uint64_t wall_ms;
  std::optional<std::uint64_t> fabric_us;
};
ft::FrameRing ring_of(const std::vector<Journey>& journeys) {
  ft::FrameRing ring;
  std::uint64_t seq = 0;
  for (const Journey& j : journeys) {
    ++seq;
    ring.append(ft::make_record(std::string("velko/o/r/video/") + j.track, {.frame_seq = seq, .wire_mode = "w"},
                                {.fabric_us = j.fabric_us, .wall_unix_us = j.wall_ms * 1000}, 0ns, seq));
  }
  return ring;
}

// (frame sequence, window clock) of each selected journey.
std::vector<std::pair<std::string, std::string>> picked(const std::vector<nlohmann::json>& records) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : records) out.emplace_back(r.at("frame_seq"), r.at("window_clock"));
  return out;
}

TEST(WindowSelection, JourneysOfTheTrackByFabricOrWallClock) {
  // Fabric times near the wall times: the ring evicts by the publish end, fabric when stamped.
  const ft::FrameRing ring = ring_of({
      {"front", 994'000, std::nullopt},     // 1: before the wall window
      {"front", 996'000, std::nullopt},     // 2: in it
      {"rear", 1'000'000, std::nullopt},    // 3: another track
      {"front", 1'000'000, 1'000'000'000},  // 4: wall in, fabric in
      {"front", 1'001'000, 1'030'000'000},  // 5: wall in, fabric after
      {"front", 1'050'000, 1'000'200'000},  // 6: wall after, fabric in
  });
  using Picked = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    ft::IncidentTrigger trigger;
    Picked picked;
  };
  ft::IncidentTrigger fabric = trigger("i");
  fabric.clock_valid = true;
  fabric.stall_start_fabric_us = 1'000'000'000;
  fabric.stall_end_fabric_us = 1'000'100'000;
  ft::IncidentTrigger valid_without_fabric = trigger("i");
  valid_without_fabric.clock_valid = true;
  ft::IncidentTrigger fabric_not_valid = fabric;
  fabric_not_valid.clock_valid = false;
  const std::vector<Row> rows = {
      {"wall only", trigger("i"), {{"2", "wall_fallback"}, {"4", "wall_fallback"}, {"5", "wall_fallback"}}},
      {"fabric times with a valid clock", fabric, {{"2", "wall_fallback"}, {"4", "fabric"}, {"6", "fabric"}}},
      {"a valid clock without a fabric start: wall selection, fabric label",
       valid_without_fabric,
       {{"2", "wall_fallback"}, {"4", "fabric"}, {"5", "fabric"}}},
      {"fabric times without a valid clock", fabric_not_valid,
       {{"2", "wall_fallback"}, {"4", "wall_fallback"}, {"5", "wall_fallback"}}},
  };
  for (const Row& row : rows) {
    const auto records = ft::select_journeys(ring, row.trigger, ft::window_bounds(row.trigger));
    EXPECT_EQ(picked(records), row.picked) << row.name;
  }

  const auto records = ft::select_journeys(ring, trigger("inc-7"), ft::window_bounds(trigger("inc-7")));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].at("session_id"), "s1");
  EXPECT_EQ(records[0].at("incident_id"), "inc-7");
  EXPECT_EQ(records[0].at("record_id"), "robot-frame-996000000-2:inc-7");
  EXPECT_EQ(records[0].at("track"), "front");
}

TEST(WindowSelection, NetworkStatesWhateverTheirTrackDecorated) {
  ft::NetworkRing ring;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [seq, ms, fabric] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::optional<std::uint64_t>>>{
           {1, 990'000, std::nullopt}, {2, 999'000, std::nullopt}, {3, 1'002'000, 1'002'000'500}}) {
    ns::NetworkState state;
    state.sequence_number = seq;
    state.timestamp_ms = ms;
    state.fabric_us = fabric;
    state.session_id = "observer-session";
    ring.record_at(state, now);
  }
  ft::IncidentTrigger t = trigger("i9");
  t.track = "rear";
  t.clock_valid = true;
  const auto records = ft::select_states(ring, t, ft::window_bounds(t));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("record_id"), "robot-network-999000-2:i9");
  EXPECT_EQ(records[0].at("window_clock"), "wall_fallback");
  EXPECT_EQ(records[0].at("epoch_ms"), 999'000.0);
  EXPECT_EQ(records[1].at("record_type"), "network_sample");
  EXPECT_EQ(records[1].at("session_id"), "s1") << "the trigger's session replaces the state's";
  EXPECT_EQ(records[1].at("incident_id"), "i9");
  EXPECT_EQ(records[1].at("component"), "robot");
  EXPECT_EQ(records[1].at("track"), "rear");
  EXPECT_EQ(records[1].at("epoch_ms"), 1'002'000.5);
  EXPECT_EQ(records[1].at("wall_epoch_ms"), 1'002'000.0);
  EXPECT_EQ(records[1].at("window_clock"), "fabric");
  EXPECT_EQ(records[1].at("sequence_number"), 3) << "the state's own members stay";
}

TEST(BundleParts, RecordsAreCutAt24576Bytes) {
  struct Row {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> parts;
  };
  const std::vector<Row> rows = {
      {"none", {}, {}},
      {"forty of 1,000 bytes", std::vector<std::size_t>(40, 1000), {24, 16}},
      {"exactly full", {24'576, 1}, {1, 1}},
      {"a large record alone", {100, 30'000, 100}, {1, 1, 1}},
      {"a large record first", {30'000, 100, 100}, {1, 2}},
  };
  for (const Row& row : rows) EXPECT_EQ(ft::part_lengths(row.sizes), row.parts) << row.name;

  const std::vector<nlohmann::json> records = {nlohmann::json{{"b", 1}, {"a", 2}}};
  const auto text = velko::core::json::write(ft::bundle_part(trigger("i1", "close"), 1, 2, records));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"bundle_id":"robot-i1-close","part_count":2,"part_index":1,"records":[{"a":2,"b":1}],)"
            R"("schema_version":1,"session_id":"s1"})");
}

// ---- The collector between two sessions

struct Collector : ::testing::Test {
  qurel::link_test::TestRuntime rt{2};
  velko::core::test_support::LoopbackPair pair;
  std::mutex mutex;
  // Every payload received on the bundle key, with its arrival.
  std::vector<std::pair<std::vector<std::uint8_t>, std::chrono::steady_clock::time_point>> received;
  std::optional<qurel::Subscriber> bundles;

  static constexpr const char* kBundleKey = "velko/acme/r1/stats/causal/robot/front";

  void SetUp() override {
    auto declared = pair.second()
                        .declare_subscriber(qurel::KeyExpr::try_from(kBundleKey))
                        .callback([this](qurel::Sample sample) {
                          const auto bytes = sample.payload.to_bytes();
                          std::lock_guard lock(mutex);
                          received.emplace_back(std::vector<std::uint8_t>(bytes.bytes().begin(), bytes.bytes().end()),
                                                std::chrono::steady_clock::now());
                        })
                        .wait();
    ASSERT_TRUE(declared.has_value()) << declared.error();
    bundles.emplace(std::move(*declared));
  }

  // Around a stall of the front track at 1,000,000 ms: two journeys of it, one of another
  // track, and a network state.
  static void fill_rings() {
    {
      auto journeys = ft::ring().lock();
      std::uint64_t seq = 0;
      for (const char* track : {"front", "rear", "front"}) {
        ++seq;
        journeys->append(ft::make_record(std::string("velko/acme/r1/video/") + track,
                                         {.frame_seq = seq, .wire_mode = "w"},
                                         {.wall_unix_us = (999'000 + seq * 100) * 1000}, 0ns, seq));
      }
    }
    ns::NetworkState state;
    state.sequence_number = 7;
    state.timestamp_ms = 1'000'100;
    ft::network_ring().lock()->record_at(state, std::chrono::steady_clock::now());
  }

  void trigger_on(const std::string& suffix, const std::string& json) {
    const std::string key = "velko/acme/r1/stats/incident_trigger/" + suffix;
    ASSERT_TRUE(velko::core::test_support::LoopbackPair::wait_for_subscriber(pair.second(), key));
    ASSERT_TRUE(pair.second().put(qurel::KeyExpr::try_from(key), qurel::QBytes(json)).wait().has_value());
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }

  // The payloads received so far.
  std::vector<std::pair<std::vector<std::uint8_t>, std::chrono::steady_clock::time_point>> taken() {
    std::lock_guard lock(mutex);
    return received;
  }
  bool wait_for(std::size_t n) {
    return qurel::test_support::eventually([&] { return count() >= n; }, 20s);
  }
};

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string trigger_json(const std::string& incident, const std::string& phase) {
  return R"({"incident_id":")" + incident + R"(","session_id":"s1","track":"front","phase":")" + phase +
         R"(","stall_start_epoch_ms":1000000,"post_ms":300})";
}

TEST_F(Collector, AnswersATriggerWithEachPartPutTwiceSealedOrPlain) {
  fill_rings();
  const velko::network::test_support::KeyPair recipient;
  auto collector = ft::spawn_collector(rt.executor(), pair.first(), "acme", "r1");
  {
    qurel::test_support::ScopedEnv key("VELKO_BRAIN_PUBKEY", velko::core::base64::encode(recipient.pk));
    trigger_on("x", trigger_json("i1", "start"));
    ASSERT_TRUE(wait_for(2));
  }
  auto payloads = taken();
  ASSERT_EQ(payloads.size(), 2u) << "one part, put twice";
  EXPECT_EQ(payloads[0].first, payloads[1].first) << "sealed once, repeated as is";
  EXPECT_GE(payloads[1].second - payloads[0].second, 1s) << "the repeat waits 2 s";
  EXPECT_EQ(text_of(payloads[0].first).substr(0, 4), "VEN1");
  const auto opened = velko::network::test_support::open_envelope(payloads[0].first, recipient);
  ASSERT_TRUE(opened.has_value());
  const nlohmann::json part = nlohmann::json::parse(text_of(*opened));
  EXPECT_EQ(part.at("bundle_id"), "robot-i1-start");
  EXPECT_EQ(part.at("part_index"), 0);
  EXPECT_EQ(part.at("part_count"), 1);
  EXPECT_EQ(part.at("session_id"), "s1");
  const auto& records = part.at("records");
  ASSERT_EQ(records.size(), 3u) << records.dump();
  EXPECT_EQ(records[0].at("record_id"), "robot-frame-999100000-1:i1");
  EXPECT_EQ(records[1].at("record_id"), "robot-frame-999300000-3:i1");
  EXPECT_EQ(records[2].at("record_id"), "robot-network-1000100-7:i1");

  // A retransmission is not answered; the close of the same incident is, here in the clear.
  {
    qurel::test_support::ScopedEnv off("VELKO_BRAIN_PUBKEY", "off");
    trigger_on("x", trigger_json("i1", "start"));
    trigger_on("y", trigger_json("i1", "close"));
    ASSERT_TRUE(wait_for(4));
  }
  payloads = taken();
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(payloads[2].first, payloads[3].first);
  const std::string plain = text_of(payloads[2].first);
  ASSERT_TRUE(plain.starts_with("{")) << plain;
  EXPECT_EQ(nlohmann::json::parse(plain).at("bundle_id"), "robot-i1-close");
  collector.abort();
}

TEST_F(Collector, EndsWhenItsSessionCloses) {
  qurel::log::CaptureSink logs;
  auto collector = ft::spawn_collector(rt.executor(), pair.first(), "acme", "r1");
  ASSERT_TRUE(velko::core::test_support::LoopbackPair::wait_for_subscriber(pair.second(),
                                                                          "velko/acme/r1/stats/incident_trigger/x"));
  ASSERT_TRUE(pair.first().close().wait().has_value());
  EXPECT_TRUE(qurel::test_support::eventually([&] { return collector.is_finished(); }, 20s));
  EXPECT_FALSE(logs.contains("[frame-telemetry]"));
  // A key that is no key expression: the warning, and the collector ends.
  auto broken = ft::spawn_collector(rt.executor(), pair.second(), "", "r1");
  EXPECT_TRUE(qurel::test_support::eventually([&] { return broken.is_finished(); }, 20s));
  EXPECT_TRUE(logs.contains("[frame-telemetry] unable to subscribe to velko//r1/stats/incident_trigger/*"));
}

}  // namespace
}  // namespace incident_windows_test
