#include "routing_test_support.hpp"

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace qurel::net::routing {
namespace {

using protocol::Region;
using protocol::WhatAmI;
using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;

Region south(std::size_t index, WhatAmI role) { return Region::south(index, role); }

TEST(GatewayRegions, FollowTheModeAndTheGatewaySection) {
  struct Row {
    const char* name;
    const char* config;
    std::vector<Region> regions;
    std::vector<HatKind> kinds;
  };
  const std::vector<Row> rows = {
      {.name = "router",
       .config = "{mode: 'router'}",
       .regions = {Region::north(), south(0, WhatAmI::Client), south(0, WhatAmI::Peer), Region::local()},
       .kinds = {HatKind::Router, HatKind::Broker, HatKind::Peer, HatKind::Broker}},
      {.name = "peer",
       .config = "{mode: 'peer'}",
       .regions = {Region::north(), south(0, WhatAmI::Client), Region::local()},
       .kinds = {HatKind::Peer, HatKind::Broker, HatKind::Broker}},
      {.name = "client",
       .config = "{mode: 'client'}",
       .regions = {Region::north(), Region::local()},
       .kinds = {HatKind::Client, HatKind::Broker}},
      {.name = "peer with auto",
       .config = "{mode: 'peer', gateway: {south: 'auto'}}",
       .regions = {Region::north(), south(0, WhatAmI::Client), Region::local()},
       .kinds = {HatKind::Peer, HatKind::Broker, HatKind::Broker}},
      {.name = "client with one explicit entry",
       .config = "{mode: 'client', gateway: {south: [{filters: []}]}}",
       .regions = {Region::north(), south(0, WhatAmI::Client), south(0, WhatAmI::Peer), south(0, WhatAmI::Router),
                   Region::local()},
       .kinds = {HatKind::Client, HatKind::Broker, HatKind::Peer, HatKind::Router, HatKind::Broker}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto config = test::expanded_config(row.config);
    test::MockHats hats;
    auto gateway = hats.build(config);
    ASSERT_TRUE(gateway) << gateway.error();
    std::vector<Region> asked_regions;
    std::vector<HatKind> asked_kinds;
    for (const auto& [kind, region] : hats.asked) {
      asked_kinds.push_back(kind);
      asked_regions.push_back(region);
    }
    EXPECT_EQ(asked_regions, row.regions);
    EXPECT_EQ(asked_kinds, row.kinds);
    {
      auto tables = gateway->tables()->tables.read();
      // Map order is slot order, whatever order the regions were built in.
      std::vector<Region> in_slot_order = row.regions;
      std::sort(in_slot_order.begin(), in_slot_order.end(),
                [](const Region& a, const Region& b) { return region_slot(a) < region_slot(b); });
      EXPECT_EQ(tables->hats.regions(), in_slot_order);
      EXPECT_EQ(tables->data.hats.regions(), tables->hats.regions());
    }
    gateway->tables()->close();
  }
}

TEST(GatewayRegions, ExplicitSouthListsGiveThreeRegionsPerEntryInTheirSlots) {
  const auto config = test::expanded_config("{mode: 'router', gateway: {south: [{filters: []}, {}]}}");
  const std::vector<Region> regions = gateway_regions(WhatAmI::Router, config->gateway);
  const std::vector<Region> expected = {Region::north(),           south(0, WhatAmI::Client), south(0, WhatAmI::Peer),
                                        south(0, WhatAmI::Router), south(1, WhatAmI::Client), south(1, WhatAmI::Peer),
                                        south(1, WhatAmI::Router), Region::local()};
  ASSERT_EQ(regions, expected);
  std::vector<std::size_t> slots;
  for (const Region& r : regions) slots.push_back(region_slot(r));
  EXPECT_EQ(slots, (std::vector<std::size_t>{0, 4, 3, 2, 7, 6, 5, 1}));
  for (std::size_t slot = 0; slot < 8; ++slot) EXPECT_EQ(region_slot(region_of_slot(slot)), slot);
}

TEST(GatewayRegions, StrategyKindsFollowTheRegionTable) {
  for (WhatAmI mode : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) {
    EXPECT_EQ(hat_kind_of(mode, Region::local()), HatKind::Broker);
    EXPECT_EQ(hat_kind_of(mode, south(2, WhatAmI::Client)), HatKind::Broker);
    EXPECT_EQ(hat_kind_of(mode, south(2, WhatAmI::Peer)), HatKind::Peer);
    EXPECT_EQ(hat_kind_of(mode, south(2, WhatAmI::Router)), HatKind::Router);
  }
  EXPECT_EQ(hat_kind_of(WhatAmI::Router, Region::north()), HatKind::Router);
  EXPECT_EQ(hat_kind_of(WhatAmI::Peer, Region::north()), HatKind::Peer);
  EXPECT_EQ(hat_kind_of(WhatAmI::Client, Region::north()), HatKind::Client);
}

TEST(RegionMap, PartitionsAtARegionAndReportsSlotsBeyondTheMap) {
  RegionMap<std::unique_ptr<int>> map;
  map.insert(Region::north(), std::make_unique<int>(0));
  map.insert(Region::local(), std::make_unique<int>(1));
  map.insert(south(0, WhatAmI::Client), std::make_unique<int>(4));
  ASSERT_EQ(map.slot_count(), 5u);
  EXPECT_FALSE(map.partition_mut(south(3, WhatAmI::Peer)).has_value());
  auto local = map.partition_mut(Region::local());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local->own, 1);
  EXPECT_EQ(local->others.slot_count(), 5u);
  EXPECT_EQ(local->others.get(Region::local()), nullptr);
  ASSERT_NE(local->others.get(Region::north()), nullptr);
  EXPECT_EQ(**local->others.get(Region::north()), 0);
  EXPECT_EQ(**local->others.get(south(0, WhatAmI::Client)), 4);
  EXPECT_EQ(local->others.get(south(0, WhatAmI::Router)), nullptr);
  // insert gives back what it replaced.
  auto previous = map.insert(Region::local(), std::make_unique<int>(7));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(**previous, 1);
}

TEST(GatewayBuild, TimeoutsAndTimestampDropComeFromTheConfigurationOnce) {
  struct Row {
    const char* config;
    std::chrono::milliseconds queries;
    std::chrono::milliseconds interests;
    bool drop_future;
  };
  const std::vector<Row> rows = {
      {"{}", std::chrono::seconds(10), std::chrono::seconds(10), false},
      {"{queries_default_timeout: 2500, routing: {interests: {timeout: 300}}, timestamping: {drop_future_timestamp: true}}",
       std::chrono::milliseconds(2500), std::chrono::milliseconds(300), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    auto node = testing::TestNode::create(row.config);
    ASSERT_TRUE(node) << node.error();
    auto tables = (*node)->tables()->tables.read();
    EXPECT_EQ(tables->data.queries_default_timeout, row.queries);
    EXPECT_EQ(tables->data.interests_timeout, row.interests);
    EXPECT_EQ(tables->data.drop_future_timestamp, row.drop_future);
    EXPECT_EQ(tables->data.qid, (*node)->qid());
    EXPECT_TRUE(tables->data.root_res);
  }
}

TEST(GatewayBuild, FailsWithTheInterceptorFactoriesErrorUnchangedOrWithoutAStrategyFactory) {
  const auto config = test::expanded_config("{}");
  test::MockHats hats;
  GatewayBuilder builder(config);
  builder.hat_factory(hats.factory()).make_interceptors([](const config::Config&) -> QResult<InterceptorFactories> {
    return std::unexpected(QError("Invalid ACL configuration"));
  });
  auto failed = builder.build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Invalid ACL configuration");

  GatewayBuilder without_factory(config);
  auto no_hats = without_factory.build();
  ASSERT_FALSE(no_hats);
  EXPECT_EQ(no_hats.error().message(), "no routing strategy factory was given to the gateway builder");
}

TEST(GatewayInitHats, InitialisesInMapOrderAndStopsAtTheFirstFailure) {
  const auto config = test::expanded_config("{mode: 'router'}");
  test::MockHats hats;
  auto gateway = hats.build(config);
  ASSERT_TRUE(gateway);
  auto runtime = std::make_shared<testing::FakeRuntimeHandle>(testing::FakeRuntimeOptions{});
  {
    InSequence in_order;
    // Map order: North (0), Local (1), South(0, peer) (3), South(0, client) (4).
    EXPECT_CALL(hats.at(Region::north()), init(_, _)).WillOnce(Return(QResult<void>{}));
    EXPECT_CALL(hats.at(Region::local()), init(_, _)).WillOnce(Return(QResult<void>{}));
    EXPECT_CALL(hats.at(south(0, WhatAmI::Peer)), init(_, _))
        .WillOnce(Return(QResult<void>(std::unexpected(QError("peer strategy refused to start")))));
    EXPECT_CALL(hats.at(south(0, WhatAmI::Client)), init(_, _)).Times(0);
  }
  auto result = gateway->init_hats(runtime);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "peer strategy refused to start");

  // The tables hold the runtime weakly.
  {
    auto tables = gateway->tables()->tables.read();
    EXPECT_EQ(tables->data.runtime.lock(), runtime);
  }
  runtime.reset();
  EXPECT_TRUE(gateway->tables()->tables.read()->data.runtime.expired());
  gateway->tables()->close();
}

TEST(GatewayInitHats, GivesEveryStrategyTheTablesAndASharedRuntime) {
  const auto config = test::expanded_config("{mode: 'client'}");
  test::MockHats hats;
  auto gateway = hats.build(config);
  ASSERT_TRUE(gateway);
  auto runtime = std::make_shared<testing::FakeRuntimeHandle>(testing::FakeRuntimeOptions{});
  for (const Region& region : {Region::north(), Region::local()}) {
    EXPECT_CALL(hats.at(region), init(_, _))
        .WillOnce([&](TablesData& tables, std::shared_ptr<RuntimeHandle> given) {
          EXPECT_EQ(given, runtime);
          EXPECT_EQ(tables.runtime.lock(), runtime);
          return QResult<void>{};
        });
  }
  EXPECT_TRUE(gateway->init_hats(runtime));
  gateway->tables()->close();
}

}  // namespace
}  // namespace qurel::net::routing
