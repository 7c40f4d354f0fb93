// The retry arithmetic, the listeners with their retry and time limit, the published
// locators, and the link weights gathered from the strategies.
#include <qurel/net/testing/mock_hat.hpp>
#include <qurel/transport/transport_errors.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "orchestrator/orchestrator.hpp"
#include "orchestrator_fixture.hpp"

namespace qurel::net::runtime::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

config::ConnectionRetryConf retry_conf(std::int64_t init, std::int64_t max, double factor) {
  return config::ConnectionRetryConf{.exit_on_failure = false,
                                     .period_init_ms = init,
                                     .period_max_ms = max,
                                     .period_increase_factor = factor};
}

TEST(ConnectionRetryState, WaitsFollowTheScheduleOfTheSettings) {
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() / 2;
  const struct {
    const char* name;
    config::ConnectionRetryConf conf;
    std::vector<nanoseconds> waits;
  } rows[] = {
      {"capped doubling", retry_conf(1000, 4000, 2.0),
       {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(4000)}},
      {"no cap keeps growing", retry_conf(1000, 0, 2.0),
       {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000), milliseconds(16000)}},
      {"factor 0 keeps the first wait, then none", retry_conf(1000, 4000, 0.0),
       {milliseconds(1000), nanoseconds::zero(), nanoseconds::zero()}},
      {"factor 0.5 shrinks without a floor", retry_conf(40, 0, 0.5),
       {milliseconds(40), milliseconds(20), milliseconds(10), milliseconds(5), milliseconds(2), milliseconds(1),
        nanoseconds::zero()}},
      {"a single attempt never waits", retry_conf(0, 4000, 2.0), {nanoseconds::zero(), nanoseconds::zero()}},
      {"negative init: every wait unbounded", retry_conf(-1, 4000, 2.0), {kUnboundedWait, kUnboundedWait}},
      // A product beyond the integer range saturates: the wait is then beyond any clock.
      {"saturating product", retry_conf(kHuge, 0, 4.0), {kUnboundedWait, kUnboundedWait}},
      {"negative delay through the factor is unbounded", retry_conf(1000, 0, -1.0),
       {milliseconds(1000), kUnboundedWait, milliseconds(1000)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionRetryState state(row.conf);
    std::vector<nanoseconds> waits;
    for (std::size_t i = 0; i < row.waits.size(); ++i) waits.push_back(state.next_wait());
    EXPECT_EQ(waits, row.waits);
  }
}

TEST(ConnectionRetryState, ASaturatedDelayStaysAtTheLimit) {
  ConnectionRetryState state(retry_conf(std::numeric_limits<std::int64_t>::max() / 2, 0, 4.0));
  (void)state.next_wait();
  EXPECT_EQ(state.delay_ms(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(state.next_wait(), kUnboundedWait);
  EXPECT_EQ(state.delay_ms(), std::numeric_limits<std::int64_t>::max());
}

TEST(RetryDurations, SignedMillisecondsSaturate) {
  EXPECT_EQ(signed_ms_duration(-1), kUnboundedWait);
  EXPECT_EQ(signed_ms_duration(0), nanoseconds::zero());
  EXPECT_EQ(signed_ms_duration(250), milliseconds(250));
  EXPECT_EQ(signed_ms_duration(std::numeric_limits<std::int64_t>::max()), kUnboundedWait);
  // A wait that would pass the clock's far future counts as unbounded.
  EXPECT_EQ(saturated(nanoseconds::max() - nanoseconds(1)), kUnboundedWait);
  EXPECT_EQ(saturated(milliseconds(5)), milliseconds(5));
}

class ListenersTest : public RuntimeTest {
 protected:
  QResult<void> bind(const Runtime& rt, std::vector<std::string> texts) {
    std::vector<protocol::EndPoint> endpoints;
    for (const std::string& t : texts) endpoints.push_back(endpoint(t));
    return block_on_net(bind_listeners(rt, std::move(endpoints)));
  }
  static std::vector<protocol::Locator> manager_locators(const Runtime& rt) {
    return block_on_net(rt.state()->manager().get_locators_unicast());
  }
};

TEST_F(ListenersTest, NoEndpointsLeavesTheLocatorsAsTheyWere) {
  const Runtime rt = runtime("{mode: 'peer'}");
  const protocol::Locator marker = endpoint("tcp/127.0.0.1:1").to_locator();
  rt.state()->publish_locators({marker});
  const DebugLogs debug;
  const log::CaptureSink log;
  ASSERT_TRUE(bind(rt, {}).has_value());
  EXPECT_TRUE(log.contains("Starting with no listener endpoints!"));
  EXPECT_EQ(rt.get_locators(), std::vector<protocol::Locator>{marker});
}

TEST_F(ListenersTest, AListenerIsPublishedWithItsBoundPort) {
  const Runtime rt = runtime("{mode: 'peer'}");
  const log::CaptureSink log;
  ASSERT_TRUE(bind(rt, {"tcp/127.0.0.1:0"}).has_value());
  const std::vector<protocol::Locator> locators = rt.get_locators();
  ASSERT_EQ(locators.size(), 1u);
  EXPECT_EQ(locators, manager_locators(rt));
  EXPECT_NE(locators[0].as_str(), "tcp/127.0.0.1:0");
  EXPECT_TRUE(log.contains(fmt::format("Qurel can be reached at: {}", locators[0])));
}

TEST_F(ListenersTest, WithoutATimeLimitEachEndpointGetsOneAttempt) {
  const TestAcceptor busy;
  const struct {
    const char* name;
    std::string config;
    std::string first;
  } rows[] = {
      // Retry settings on the endpoint play no part without listen/timeout_ms.
      {"timeout unset", "{mode: 'peer'}", busy.endpoint("retry_period_init_ms=50")},
      {"a set timeout and a single attempt", "{mode: 'peer', listen: {timeout_ms: 5000}}",
       busy.endpoint("retry_period_init_ms=0")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Runtime rt = runtime(row.config);
    const log::CaptureSink log;
    // exit_on_failure is the listen default: the failure ends the pass before the second.
    const QResult<void> bound = bind(rt, {row.first, "tcp/127.0.0.1:0"});
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(count_lines(log, "Unable to open listener"), 1u);
    EXPECT_TRUE(manager_locators(rt).empty());
    EXPECT_TRUE(rt.get_locators().empty());
  }
}

TEST_F(ListenersTest, AFailureWithoutExitOnFailureMovesOn) {
  const TestAcceptor busy;
  const Runtime rt = runtime("{mode: 'peer'}");
  ASSERT_TRUE(bind(rt, {busy.endpoint("exit_on_failure=false"), "tcp/127.0.0.1:0"}).has_value());
  EXPECT_EQ(rt.get_locators().size(), 1u);
}

TEST_F(ListenersTest, AnUnboundedLimitRetriesInPlaceUntilThePortIsFree) {
  TestAcceptor busy;
  const Runtime rt = runtime("{mode: 'peer', listen: {timeout_ms: -1}}");
  const log::CaptureSink log;
  auto bound = std::async(std::launch::async, [&] { return bind(rt, {busy.endpoint("retry_period_init_ms=50")}); });
  ASSERT_TRUE(eventually([&] { return count_lines(log, "Unable to open listener") >= 2; }));
  EXPECT_EQ(bound.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  busy.release();
  ASSERT_TRUE(bound.get().has_value());
  ASSERT_EQ(rt.get_locators().size(), 1u);
  EXPECT_EQ(rt.get_locators()[0].as_str(), fmt::format("tcp/127.0.0.1:{}", busy.port()));
}

TEST_F(ListenersTest, TheTimeLimitEndsAnInPlaceRetry) {
  const TestAcceptor busy;
  const Runtime rt = runtime("{mode: 'peer', listen: {timeout_ms: 100}}");
  const log::CaptureSink log;
  const QResult<void> bound = bind(rt, {busy.endpoint("retry_period_init_ms=50")});
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), "deadline has elapsed");
  EXPECT_TRUE(bound.error().is<transport::OpenTimedOut>());
  EXPECT_TRUE(log.contains("Unable to open listeners: deadline has elapsed"));
}

TEST_F(ListenersTest, ABackgroundRetryPublishesThePortOnceFree) {
  TestAcceptor busy;
  const Runtime rt = runtime("{mode: 'peer', listen: {timeout_ms: -1}}");
  ASSERT_TRUE(bind(rt, {busy.endpoint("retry_period_init_ms=50;exit_on_failure=false"), "tcp/127.0.0.1:0"}).has_value());
  EXPECT_EQ(rt.get_locators().size(), 1u);
  busy.release();
  const std::string freed = fmt::format("tcp/127.0.0.1:{}", busy.port());
  EXPECT_TRUE(eventually([&] {
    const std::vector<protocol::Locator> locators = rt.get_locators();
    return locators.size() == 2 &&
           std::ranges::any_of(locators, [&](const protocol::Locator& l) { return l.as_str() == freed; });
  }));
}

TEST_F(ListenersTest, ClosingTheRuntimeEndsAWaitingBackgroundRetry) {
  const TestAcceptor busy;
  std::optional<Runtime> rt = build(test_config("{mode: 'peer', listen: {timeout_ms: -1}}")).value();
  const log::CaptureSink log;
  // The wait after the first failure is far longer than any test.
  ASSERT_TRUE(bind(*rt, {busy.endpoint("retry_period_init_ms=3600000;exit_on_failure=false")}).has_value());
  ASSERT_TRUE(eventually([&] { return log.contains("Unable to open listener"); }));
  EXPECT_TRUE(closes_within(*rt));
  EXPECT_EQ(count_lines(log, "Unable to open listener"), 1u);
}

TEST_F(ListenersTest, LinkWeightsMergeInRegionOrderTheLaterReplacing) {
  // Each region's strategy reports one node of its own and one shared node; the shared entry
  // is the one of the region that comes last in the tables' order (North, Local, the South
  // regions by role), not of the strategy made last.
  const protocol::QurelIdProto shared = protocol::QurelIdProto::rand();
  std::map<std::uint16_t, protocol::QurelIdProto> own;
  const auto weighted = [](std::uint16_t weight) {
    return routing::hat::LinkInfo{.src_weight = std::nullopt, .dst_weight = std::nullopt, .actual_weight = weight};
  };
  routing::HatFactory factory = [&, weighted](routing::HatKind, const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
    auto hat = testing::make_nice_mock_hat(region, protocol::WhatAmI::Router);
    const std::uint16_t weight = region.is_north() ? 10 : region == Region::local() ? 20
                                 : region.role() == protocol::WhatAmI::Peer       ? 30
                                                                                  : 40;
    const protocol::QurelIdProto mine = protocol::QurelIdProto::rand();
    own.insert_or_assign(weight, mine);
    const routing::hat::LinksInfo info{{shared, weighted(weight)}, {mine, weighted(weight)}};
    ON_CALL(*hat, links_info).WillByDefault(::testing::Return(info));
    return hat;
  };
  const Runtime rt = runtime("{mode: 'router'}", factory);
  const routing::hat::LinksInfo merged = get_links_info(rt);
  ASSERT_EQ(own.size(), 4u);
  EXPECT_EQ(merged.size(), 5u);
  EXPECT_EQ(merged.at(shared).actual_weight, 40);
  for (const auto& [weight, qid] : own) EXPECT_EQ(merged.at(qid).actual_weight, weight);
}

}  // namespace
}  // namespace qurel::net::runtime::test
