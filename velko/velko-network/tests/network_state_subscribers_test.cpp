// The operators' statistics: the lenient readers of ARQ, TWCC and end-to-end reports, and the
// three subscriber tasks on one stack session whose own puts play the operator.
#include <velko/network/network_state_subscribers.hpp>

#include <qurel/api/matching.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/session.hpp>
#include <qurel/config/config.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_support/eventually.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace network_state_subscribers_test {
namespace {

using namespace std::chrono_literals;
namespace ns = velko::network::network_state;
using ns::Instant;

const Instant t0 = Instant{} + 1000s;

// ---- ARQ reports

TEST(ParseArq, CountersAndLossRunsReadLeniently) {
  using Hist = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
  struct Row {
    const char* json;
    ns::ArqStats arq;
  };
  const std::vector<Row> rows = {
      {"{}", {}},
      {"[1,2]", {}},
      {"null", {}},
      {R"({"confirmed":{"gaps_opened":10,"gaps_expired":1,"nacks_sent":12,"repairs_received":8},)"
       R"("predicted":{"rlnc_recovered_gaps":3,"rlnc_presumed_but_expired":2}})",
       {.gaps_opened = 10,
        .gaps_expired = 1,
        .nacks_sent = 12,
        .repairs_received = 8,
        .rlnc_presumed_recoverable = 3,
        .rlnc_presumed_but_expired = 2}},
      {R"({"confirmed":{"gaps_opened":-1,"gaps_expired":3.5,"nacks_sent":3.0,"repairs_received":"4"},)"
       R"("predicted":[1],"gaps_opened":7})",
       {}},
      {R"({"confirmed":{"gaps_opened":18446744073709551615}})", {.gaps_opened = 18'446'744'073'709'551'615u}},
      {R"({"loss_runs":{"max_run":70000,"p95_run":3,"p50_run":true,"mean_run":2.5,"mean_good_run":40,)"
       R"("runs_observed":9}})",
       {.loss_runs = ns::LossRunStats{.max_run = 4464, .p95_run = 3, .mean_run = 2.5f, .mean_good_run = 40.0f,
                                      .runs_observed = 9}}},
      {R"({"loss_runs":{"mean_run":"2","mean_good_run":null}})", {.loss_runs = ns::LossRunStats{}}},
      {R"({"loss_runs":{"mean_run":1e300,"mean_good_run":-1e300}})",
       {.loss_runs = ns::LossRunStats{.mean_run = std::numeric_limits<float>::infinity(),
                                      .mean_good_run = -std::numeric_limits<float>::infinity()}}},
      {R"({"loss_runs":[1,2]})", {}},
      {R"({"loss_runs":{"hist":[[1,10],[2],"x",[3,4,5]]}})", {.loss_runs = ns::LossRunStats{.hist = Hist{{1, 10}, {3, 4}}}}},
      {R"({"loss_runs":{"hist":[[-1,2],[1.5,2],[70000,4294967297]]}})",
       {.loss_runs = ns::LossRunStats{.hist = Hist{{4464, 1}}}}},
      {R"({"loss_runs":{"hist":[]}})", {.loss_runs = ns::LossRunStats{.hist = Hist{}}}},
      {R"({"loss_runs":{"hist":{"1":2}}})", {.loss_runs = ns::LossRunStats{}}},
  };
  for (const Row& row : rows) EXPECT_EQ(ns::parse_arq(nlohmann::json::parse(row.json)), row.arq) << row.json;
}

// ---- TWCC reports

struct Entry {
  std::uint64_t seq;
  std::int32_t offset_us;
};

// A report: reference time and count big-endian, offsets little-endian; `count` overrides the
// entries' number, `extra` bytes follow them.
std::vector<std::uint8_t> twcc(std::uint64_t reference, const std::vector<Entry>& entries,
                               std::optional<std::uint16_t> count = std::nullopt, std::size_t extra = 0) {
  std::vector<std::uint8_t> out;
  const auto be = [&out](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  be(reference, 8);
  be(count.value_or(static_cast<std::uint16_t>(entries.size())), 2);
  for (const Entry& e : entries) {
    be(e.seq, 8);
    const auto raw = static_cast<std::uint32_t>(e.offset_us);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  }
  out.resize(out.size() + extra, 0xEE);
  return out;
}

TEST(ParseTwccJitter, GapsInSequenceOrderMoveTheEstimate) {
  struct Row {
    const char* name;
    std::vector<std::vector<std::uint8_t>> reports;
    std::optional<std::uint64_t> last_arrival;
    std::optional<std::int64_t> last_delta;
    float jitter_ms;
    bool updated;
  };
  const std::vector<Row> rows = {
      {"9 bytes change nothing, not even the time", {std::vector<std::uint8_t>(9, 0)}, std::nullopt, std::nullopt,
       0.0f, false},
      {"10 bytes with count 0 refresh only the time", {twcc(5'000, {})}, std::nullopt, std::nullopt, 0.0f, true},
      {"entries sorted by sequence: 3, 1, 2 processed as 1, 2, 3",
       {twcc(1'000'000, {{3, 25'000}, {1, 0}, {2, 10'000}})}, 1'025'000, 15'000, 0.3125f, true},
      {"arrivals 0, 10,000, 25,000, 30,000 µs", {twcc(0, {{1, 0}, {2, 10'000}, {3, 25'000}, {4, 30'000}})}, 30'000,
       5'000, 0.91796875f, true},
      {"carried across reports", {twcc(0, {{1, 0}, {2, 10'000}}), twcc(20'000, {{3, 5'000}, {4, 10'000}})}, 30'000,
       5'000, 0.91796875f, true},
      {"a gap of 999,999 µs is accepted", {twcc(0, {{1, 0}, {2, 999'999}})}, 999'999, 999'999, 0.0f, true},
      {"a gap of 1,000,000 µs restarts the gap history",
       {twcc(0, {{1, 0}, {2, 10'000}, {3, 1'010'000}})}, 1'010'000, std::nullopt, 0.0f, true},
      {"a negative gap restarts it too, the estimate kept",
       {twcc(0, {{1, 0}, {2, 10'000}, {3, 25'000}, {4, 20'000}})}, 20'000, std::nullopt, 0.3125f, true},
      {"negative offsets count back from the reference", {twcc(1'000'000, {{1, -500}})}, 999'500, std::nullopt,
       0.0f, true},
      {"a count larger than the payload uses only the whole entries",
       {twcc(0, {{1, 0}, {2, 10'000}}, 5, 11)}, 10'000, 10'000, 0.0f, true},
      {"a count of 65,535 in 10 bytes reads no entry", {twcc(7, {}, 65'535)}, std::nullopt, std::nullopt, 0.0f,
       true},
      {"bytes after the counted entries are ignored", {twcc(0, {{1, 0}}, 1, 12)}, 0, std::nullopt, 0.0f, true},
  };
  for (const Row& row : rows) {
    ns::ExternalSignals s;
    for (const auto& report : row.reports) ns::parse_twcc_jitter(report, s, t0);
    EXPECT_EQ(s.twcc_last_arrival_us, row.last_arrival) << row.name;
    EXPECT_EQ(s.twcc_last_delta_us, row.last_delta) << row.name;
    EXPECT_EQ(s.twcc_jitter_ms, row.jitter_ms) << row.name;
    EXPECT_EQ(s.cc_updated_at, row.updated ? std::optional<Instant>(t0) : std::nullopt) << row.name;
  }
}

// ---- End-to-end reports

TEST(EndToEndReport, NumbersAreStoredAndEveryReportRefreshesTheTime) {
  ns::NetworkSignals signals;
  signals.record_e2e_report_at(nlohmann::json::parse(R"({"g2gMs":120})"), t0);
  ns::ExternalSnapshot snap = signals.external_snapshot_at(t0);
  EXPECT_EQ(snap.glass_to_glass_ms, 120.0f);
  EXPECT_EQ(snap.e2e_rtt_ms, 0.0f);
  EXPECT_EQ(snap.real_jitter_ms, 0.0f);

  signals.record_e2e_report_at(nlohmann::json::parse(R"({"rttMs":"40","realJitterMs":2.5})"), t0 + 3s);
  signals.record_e2e_report_at(nlohmann::json::parse("[1]"), t0 + 4s);
  snap = signals.external_snapshot_at(t0 + 8s);
  EXPECT_EQ(snap.glass_to_glass_ms, 120.0f) << "4 whole seconds after the last report, whatever it held";
  EXPECT_EQ(snap.e2e_rtt_ms, 0.0f) << "a text is not a number";
  EXPECT_EQ(snap.real_jitter_ms, 2.5f);
  EXPECT_EQ(signals.external_snapshot_at(t0 + 9s).glass_to_glass_ms, 0.0f) << "5 whole seconds: too old";
}

TEST(EndToEndReport, TwccJitterShowsWhileItsReportIsAtMostFourWholeSecondsOld) {
  ns::NetworkSignals signals;
  signals.record_twcc_report_at(twcc(0, {{1, 0}, {2, 10'000}, {3, 25'000}}), t0);
  EXPECT_EQ(signals.external_snapshot_at(t0 + 4999ms).e2e_jitter_ms, 0.3125f);
  EXPECT_EQ(signals.external_snapshot_at(t0 + 5s).e2e_jitter_ms, 0.0f);
}

// ---- The tasks on a session

// Waits for `done` with a generous bound, the failure's only limit; true when it came.
bool eventually(const std::function<bool()>& done) { return qurel::test_support::eventually(done, 20s); }

qurel::Session open_session() {
  auto config = qurel::config::Config::from_json5(
      "{mode: 'peer', scouting: {multicast: {enabled: false}}, transport: {shared_memory: {enabled: false}}}");
  EXPECT_TRUE(config.has_value());
  qurel::QResult<qurel::Session> session = qurel::open(std::move(*config));
  EXPECT_TRUE(session.has_value()) << session.error();
  return std::move(*session);
}

// Waits until the session has a subscriber on `key`, its own included.
void wait_for_subscriber(const qurel::Session& session, const std::string& key) {
  auto publisher = session.declare_publisher(qurel::KeyExpr::try_from(key)).wait();
  ASSERT_TRUE(publisher.has_value()) << publisher.error();
  auto listener = publisher->matching_listener().wait();
  ASSERT_TRUE(listener.has_value()) << listener.error();
  const auto status = listener->handler().recv();
  ASSERT_TRUE(status.has_value() && status->matching) << key;
}

void put(const qurel::Session& session, const std::string& key, std::string payload) {
  const auto sent = session.put(qurel::KeyExpr::try_from(key), qurel::QBytes(std::move(payload))).wait();
  ASSERT_TRUE(sent.has_value()) << sent.error();
}

void put(const qurel::Session& session, const std::string& key, std::vector<std::uint8_t> payload) {
  const auto sent = session.put(qurel::KeyExpr::try_from(key), qurel::QBytes(std::move(payload))).wait();
  ASSERT_TRUE(sent.has_value()) << sent.error();
}

bool all_finished(const std::array<velko::core::SpawnHandle, 3>& tasks) {
  return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.is_finished(); });
}

TEST(ExternalSubscribers, OperatorReportsOnTheSessionReachTheStoreUntilItCloses) {
  // The store outlives the runtime, which ends whatever task is left when a check failed early.
  ns::NetworkSignals signals;
  qurel::link_test::TestRuntime rt(1);
  qurel::Session session = open_session();
  const auto tasks = ns::spawn_external_subscribers(rt.executor(), session, "o1", "r1", signals);
  const std::string front = "velko/o1/r1/front/stats/arq";
  const std::string rear = "velko/o1/r1/rear/stats/arq";
  const std::string cc = "velko/o1/r1/stats/cc";
  const std::string e2e = "velko/o1/r1/stats/e2e";
  for (const std::string& key : {front, cc, e2e}) wait_for_subscriber(session, key);
  const auto snapshot = [&signals] { return signals.external_snapshot_at(std::chrono::steady_clock::now()); };
  const auto gaps = [&] {
    const auto arq = snapshot().arq;
    return arq ? arq->gaps_opened : std::uint64_t{0};
  };

  // The robot's own NACKs stand in until "{}" arrives: an entry of zeros, the stand-in gone.
  const std::vector<std::uint64_t> nacks = {1, 2, 3};
  signals.record_nacked_at(nacks, std::chrono::steady_clock::now());
  ASSERT_EQ(gaps(), 3u);
  put(session, front, "{}");
  EXPECT_TRUE(eventually([&] { return snapshot().arq == ns::ArqStats{}; }));

  // One entry per source: front and rear side by side, front replaced.
  put(session, rear, R"({"confirmed":{"gaps_opened":10}})");
  put(session, front, R"({"confirmed":{"gaps_opened":1}})");
  EXPECT_TRUE(eventually([&] { return gaps() == 11; }));
  put(session, front, R"({"confirmed":{"gaps_opened":2}})");
  EXPECT_TRUE(eventually([&] { return gaps() == 12; }));

  // Invalid JSON and a delete (an empty payload) change nothing; the report after them shows
  // they were handled.
  put(session, front, "{not json");
  ASSERT_TRUE(session.delete_(qurel::KeyExpr::try_from(front)).wait().has_value());
  put(session, rear, R"({"confirmed":{"gaps_opened":20},"loss_runs":{"max_run":70000,"mean_run":2.5}})");
  EXPECT_TRUE(eventually([&] { return gaps() == 22; }));
  const auto runs = snapshot().arq->loss_runs;
  ASSERT_TRUE(runs.has_value());
  EXPECT_EQ(runs->max_run, 4464);
  EXPECT_EQ(runs->mean_run, 2.5f);

  // TWCC and end-to-end reports.
  put(session, cc, std::vector<std::uint8_t>(9, 0));  // too short: ignored
  put(session, cc, twcc(0, {{1, 0}, {2, 10'000}, {3, 25'000}}));
  EXPECT_TRUE(eventually([&] { return snapshot().e2e_jitter_ms == 0.3125f; }));
  put(session, e2e, R"({"g2gMs":120})");
  EXPECT_TRUE(eventually([&] { return snapshot().glass_to_glass_ms == 120.0f; }));
  EXPECT_EQ(snapshot().e2e_rtt_ms, 0.0f);

  // The close ends the three tasks.
  ASSERT_TRUE(session.close().wait().has_value());
  EXPECT_TRUE(eventually([&] { return all_finished(tasks); }));
}

TEST(ExternalSubscribers, KeysThatAreNotKeyExpressionsEndTheTasksQuietly) {
  ns::NetworkSignals signals;
  qurel::link_test::TestRuntime rt(1);
  qurel::Session session = open_session();
  qurel::log::CaptureSink logs;
  const auto tasks = ns::spawn_external_subscribers(rt.executor(), session, "", "r1", signals);
  EXPECT_TRUE(eventually([&] { return all_finished(tasks); })) << "an empty chunk: no subscription";
  for (const auto& line : logs.lines()) {
    EXPECT_FALSE(line.target.starts_with("velko")) << line.text;
    EXPECT_LT(line.level, qurel::log::Level::warn) << line.text;
  }
  ASSERT_TRUE(session.close().wait().has_value());
}

}  // namespace
}  // namespace network_state_subscribers_test
