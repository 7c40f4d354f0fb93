#include <velko/core/test_support/loopback_pair.hpp>
#include <velko/core/test_support/relay_time_standin.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/liveliness.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

namespace time_sync_test {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
using velko::core::TimeSync;
using velko::core::test_support::fabric_offset_miss;
using velko::core::test_support::LoopbackPair;
using velko::core::test_support::LoopbackPairOptions;
using velko::core::test_support::RelayTimeStandIn;
using velko::core::test_support::RelayTimeStandInOptions;
using velko::core::test_support::StandInHealth;
using velko::core::test_support::StandInMode;
namespace time_sync = velko::core::time_sync;

std::size_t lines_with(const qurel::log::CaptureSink& sink, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : sink.lines()) n += line.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TimeSync start(const qurel::Session& session) {
  return TimeSync::start(session, qurel::runtime::executor(qurel::runtime::QRuntime::Net));
}

// The relay's time stand-in on the pair's first session, a time sync on the second.
class FabricTime : public ::testing::Test {
 protected:
  void open(RelayTimeStandInOptions standin, LoopbackPairOptions pair = {}) {
    pair_.emplace(std::move(pair));
    standin_.emplace(pair_->first(), standin);
    sync_.emplace(start(pair_->second()));
  }
  bool synced(std::chrono::milliseconds patience = 20s) {
    return eventually([&] { return sync_->synced(); }, patience);
  }

  qurel::log::CaptureSink sink_;
  std::optional<LoopbackPair> pair_;
  std::optional<RelayTimeStandIn> standin_;
  std::optional<TimeSync> sync_;
};

TEST_F(FabricTime, FollowsTheRelayClockWithinHalfTheBestRoundTrip) {
  open({.offset = 2500ms});
  ASSERT_TRUE(synced());
  ASSERT_TRUE(eventually([&] { return sync_->health().sample_count >= 3; }));
  EXPECT_GT(sync_->best_rtt_us(), 0);
  EXPECT_EQ(fabric_offset_miss([&] { return sync_->fabric_now_us(); }, sync_->best_rtt_us(), 2500ms), std::nullopt);
  EXPECT_EQ(lines_with(sink_, "[velko-time] synced: rtt="), 1u);
  EXPECT_TRUE(sink_.contains("ms (window will refine)"));
  const auto health = sync_->health();
  EXPECT_TRUE(health.synced);
  EXPECT_FALSE(health.stale);
  EXPECT_EQ(health.rtt_us, sync_->best_rtt_us());
  EXPECT_EQ(health.relay, std::nullopt);
  // A protocol timestamp of fabric time, read back to the microsecond.
  const std::uint64_t low = sync_->fabric_now_us();
  const auto stamp = sync_->timestamp(pair_->second().qid());
  const std::uint64_t high = sync_->fabric_now_us();
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->id, pair_->second().qid());
  EXPECT_GE(stamp->time.to_unix_us(), low);
  EXPECT_LE(stamp->time.to_unix_us(), high);
}

TEST_F(FabricTime, KeepsTheRelaysHealthOfTheBestSample) {
  open({.health = StandInHealth::unsynchronized});
  ASSERT_TRUE(synced());
  const auto health = sync_->health();
  ASSERT_TRUE(health.relay);
  EXPECT_EQ(health.relay->clock_synchronized, false);
  EXPECT_EQ(health.relay->region, std::nullopt);
}

TEST_F(FabricTime, TwoRepliesOnTheOneKeyReachTheQuerierAsOne) {
  open({.mode = StandInMode::double_reply});
  ASSERT_TRUE(eventually([&] { return standin_->answered() >= 2; }));
  standin_->set_mode(StandInMode::silent);
  const std::size_t answered = standin_->answered();
  // Both replies of a query come when it ends, together: once the samples caught up, a second
  // sample per ping would show.
  ASSERT_TRUE(eventually([&] { return sync_->health().sample_count >= answered; }));
  EXPECT_EQ(sync_->health().sample_count, answered);
}

TEST_F(FabricTime, ARelayThatNeverAnswersLeadsToThePerClientFallback) {
  open({.mode = StandInMode::silent}, {.queries_default_timeout = 300ms});
  ASSERT_TRUE(eventually([&] { return standin_->fallback_ping_keys().size() >= 2; }));
  // Three failures switch (a slow machine may have sent one more before the third came back);
  // no relay query follows the switch.
  const std::size_t queries = standin_->queries();
  EXPECT_GE(queries, 3u);
  EXPECT_EQ(lines_with(sink_, "[velko-time] relay does not answer time queries; falling back to per-client ping/pong"),
            1u);
  const std::string key = standin_->fallback_ping_keys().front();
  ASSERT_TRUE(std::regex_match(key, std::regex("velko/_time/ping/[0-9a-f]{16}"))) << key;
  for (const std::string& later : standin_->fallback_ping_keys()) EXPECT_EQ(later, key);
  const std::string id = key.substr(key.rfind('/') + 1);
  EXPECT_TRUE(LoopbackPair::wait_for_subscriber(pair_->first(), "velko/_time/pong/" + id));
  EXPECT_FALSE(sync_->synced());
  standin_->set_mode(StandInMode::legacy);
  ASSERT_TRUE(synced());
  EXPECT_EQ(standin_->queries(), queries);
}

TEST_F(FabricTime, ARelayWithoutATimeServiceIsReportedAndNeverFallsBack) {
  open({.mode = StandInMode::no_queryable});
  const std::string warning =
      "[velko-time] relay gave no time reply in 10 s and no query failed; clock not synchronised, no fallback started";
  ASSERT_TRUE(eventually([&] { return sink_.contains(warning); }, 60s));
  EXPECT_EQ(lines_with(sink_, warning), 1u);
  EXPECT_TRUE(standin_->fallback_ping_keys().empty());
  EXPECT_FALSE(sink_.contains("falling back to per-client ping/pong"));
  EXPECT_FALSE(sync_->synced());
}

TEST_F(FabricTime, DroppingTheLastHandleEndsTheTaskAndLetsTheSessionClose) {
  // Queries that stay in flight for a minute must not hold the session open either.
  open({.mode = StandInMode::silent}, {.queries_default_timeout = 60s});
  auto token = pair_->second().liveliness().declare_token(qurel::KeyExpr::try_from("velko/test/alive")).wait();
  ASSERT_TRUE(token);
  std::atomic<bool> alive{false};
  std::atomic<bool> gone{false};
  auto watcher = pair_->first()
                     .liveliness()
                     .declare_subscriber(qurel::KeyExpr::try_from("velko/test/alive"))
                     .history(true)
                     .callback([&](qurel::Sample sample) {
                       (sample.kind == qurel::SampleKind::Put ? alive : gone) = true;
                     })
                     .wait();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(eventually([&] { return alive.load(); }));
  ASSERT_TRUE(eventually([&] { return standin_->queries() >= 2; }));  // the task runs
  std::optional<TimeSync> copy = *sync_;
  pair_->release_second();
  sync_.reset();
  EXPECT_FALSE(gone.load());  // the copy holds the task, and the task the session
  copy.reset();
  EXPECT_TRUE(eventually([&] { return gone.load(); }, 30s));
}

}  // namespace
}  // namespace time_sync_test
