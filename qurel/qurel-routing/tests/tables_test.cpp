#include "routing_test_support.hpp"

#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qurel::net::routing {
namespace {

using hat::Sources;
using protocol::QurelIdProto;
using protocol::Region;
using protocol::WhatAmI;
using ::testing::_;
using ::testing::Return;

QurelIdProto id(const char* hex) { return *QurelIdProto::from_str(hex); }

enum class Kind { Subscribers, Queryables, Tokens, Publishers, Queriers };

void stub(testing::MockHat& hat, Kind kind, ResourceMap<Sources> answer) {
  switch (kind) {
    case Kind::Subscribers: ON_CALL(hat, sourced_subscribers(_)).WillByDefault(Return(answer)); break;
    case Kind::Queryables: ON_CALL(hat, sourced_queryables(_)).WillByDefault(Return(answer)); break;
    case Kind::Tokens: ON_CALL(hat, sourced_tokens(_)).WillByDefault(Return(answer)); break;
    case Kind::Publishers: ON_CALL(hat, sourced_publishers(_)).WillByDefault(Return(answer)); break;
    case Kind::Queriers: ON_CALL(hat, sourced_queriers(_)).WillByDefault(Return(answer)); break;
  }
}

ResourceMap<Sources> gather(const Tables& tables, Kind kind) {
  switch (kind) {
    case Kind::Subscribers: return tables.sourced_subscribers();
    case Kind::Queryables: return tables.sourced_queryables();
    case Kind::Tokens: return tables.sourced_tokens();
    case Kind::Publishers: return tables.sourced_publishers();
    case Kind::Queriers: return tables.sourced_queriers();
  }
  return {};
}

class SourcedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gateway = hats_.build(config_);
    ASSERT_TRUE(gateway);
    tables_ = gateway->tables();
    auto tables = tables_->tables.write();
    for (const char* key : {"a", "b", "c", "d"}) {
      resources_[key] = Resource::make_resource(*tables, tables->data.root_res, key);
    }
    qid_ = tables->data.qid;
  }
  void TearDown() override { tables_->close(); }

  const config::ExpandedConfig config_ = test::expanded_config("{mode: 'router', id: 'aa'}");
  test::MockHats hats_;
  std::shared_ptr<TablesLock> tables_;
  std::map<std::string, std::shared_ptr<Resource>> resources_;
  QurelIdProto qid_ = id("1");
};

TEST_F(SourcedTest, AddsThisNodeBelowTheNorthRegionForDeclaredEntitiesOnly) {
  const QurelIdProto session = id("5"), upstream = id("7"), other = id("9");
  for (Kind kind : {Kind::Subscribers, Kind::Queryables, Kind::Tokens, Kind::Publishers, Kind::Queriers}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // North: b as its strategy gives it; d too.
    stub(hats_.at(Region::north()), kind,
         {{resources_["b"], Sources{.routers = {upstream}}}, {resources_["d"], Sources{.routers = {other}}}});
    // Local: a from a session only, d from another session.
    stub(hats_.at(Region::local()), kind,
         {{resources_["a"], Sources{.clients = {session}}}, {resources_["d"], Sources{.clients = {session}}}});
    // South(0, client): c with empty sources.
    stub(hats_.at(Region::south(0, WhatAmI::Client)), kind, {{resources_["c"], Sources{}}});

    const bool adds = kind == Kind::Subscribers || kind == Kind::Queryables || kind == Kind::Tokens;
    const std::vector<QurelIdProto> self = adds ? std::vector<QurelIdProto>{qid_} : std::vector<QurelIdProto>{};
    const ResourceMap<Sources> result = gather(*tables_->tables.read(), kind);
    ASSERT_EQ(result.size(), 4u);
    // Local's entry: this node added among the routers (the North strategy's mode).
    EXPECT_EQ(result.at(resources_["a"]), (Sources{.routers = self, .clients = {session}}));
    // North's entry unchanged.
    EXPECT_EQ(result.at(resources_["b"]), (Sources{.routers = {upstream}}));
    // Empty sources get nothing.
    EXPECT_EQ(result.at(resources_["c"]), Sources{});
    // Two strategies: concatenated in map order (North, then Local with this node).
    std::vector<QurelIdProto> routers{other};
    routers.insert(routers.end(), self.begin(), self.end());
    EXPECT_EQ(result.at(resources_["d"]), (Sources{.routers = routers, .clients = {session}}));
  }
}

TEST_F(SourcedTest, ResourcesWithEqualExpressionsAreOneKey) {
  ResourceMap<int> map;
  auto tables = tables_->tables.write();
  auto again = Resource::make_resource(*tables, tables->data.root_res, "a");
  EXPECT_EQ(again, resources_["a"]);
  map[resources_["a"]] = 1;
  // A node of the same expression outside the tree still names the same key.
  auto root = Resource::new_root();
  Tables other(*TablesData::create(qid_, nullptr, config_.config(), {}), {});
  other.data.root_res = root;
  auto twin = Resource::make_resource(other, root, "a");
  EXPECT_NE(twin, resources_["a"]);
  EXPECT_EQ(map.count(twin), 1u);
  EXPECT_EQ(map.count(resources_["b"]), 0u);
  Resource::close(root);
}

}  // namespace
}  // namespace qurel::net::routing
