#include "routing_test_support.hpp"

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

namespace qurel::net::routing {
namespace {

using protocol::Region;
using protocol::WhatAmI;

std::shared_ptr<const DataRoute> route_of(std::size_t n) {
  return std::make_shared<const DataRoute>(DataRoute(n));
}

TEST(Routes, AreValidForTheirVersionOnlyAndASlotKeepsNodeIdsUpToTheLastStored) {
  Routes<DataRoute> routes;
  const Region south = Region::south(0, WhatAmI::Peer);
  auto three = route_of(3);
  auto one = route_of(1);
  routes.set_route(1, south, 3, three);
  EXPECT_EQ(routes.get_route(1, south, 3), three);
  // The slot's list is resized to node id + 1: the route of node id 3 is dropped.
  routes.set_route(1, south, 1, one);
  EXPECT_EQ(routes.get_route(1, south, 1), one);
  EXPECT_EQ(routes.get_route(1, south, 3), nullptr);
  // Other slots are separate.
  routes.set_route(1, Region::local(), 0, three);
  EXPECT_EQ(routes.get_route(1, Region::local(), 0), three);
  EXPECT_EQ(routes.get_route(1, Region::north(), 0), nullptr);
  // A cache of another version yields nothing although it is filled.
  EXPECT_EQ(routes.get_route(2, south, 1), nullptr);
  // Storing for a newer version first empties the cache.
  routes.set_route(2, Region::north(), 0, one);
  EXPECT_EQ(routes.version(), 2u);
  EXPECT_EQ(routes.get_route(2, south, 1), nullptr);
  EXPECT_EQ(routes.get_route(2, Region::local(), 0), nullptr);
  EXPECT_EQ(routes.get_route(2, Region::north(), 0), one);
}

TEST(Routes, GetOrComputeFillsOnceAndRecomputesAfterAVersionChange) {
  RoutesLock<DataRoute> cache;
  int computed = 0;
  auto compute = [&] {
    ++computed;
    return route_of(2);
  };
  auto first = get_or_compute_route<DataRoute>(cache, 4, Region::local(), 0, compute);
  auto hit = get_or_compute_route<DataRoute>(cache, 4, Region::local(), 0, compute);
  EXPECT_EQ(first, hit);
  EXPECT_EQ(computed, 1);
  get_or_compute_route<DataRoute>(cache, 5, Region::local(), 0, compute);
  EXPECT_EQ(computed, 2);
}

TEST(RouteBuilders, KeepTheFirstDestinationOfAFaceAndLetADeclinedFaceBeAddedLater) {
  RouteBuilder<Direction> builder;
  auto dest = [](NodeId node) { return [node] { return Direction{nullptr, message::WireExpr(), node}; }; };
  builder.insert(1, dest(10));
  builder.insert(1, dest(11));
  builder.try_insert(2, [] { return std::optional<Direction>(); });
  builder.try_insert(1, [] { return std::optional<Direction>(Direction{nullptr, message::WireExpr(), 12}); });
  builder.insert(2, dest(20));
  builder.try_insert(3, [] { return std::optional<Direction>(Direction{nullptr, message::WireExpr(), 30}); });
  auto route = std::move(builder).build();
  ASSERT_EQ(route->size(), 3u);
  EXPECT_EQ((*route)[0].node_id, 10);
  EXPECT_EQ((*route)[1].node_id, 20);
  EXPECT_EQ((*route)[2].node_id, 30);
}

TEST(QueryTargets, ComeOnlyFromQueryablesWithTheLocalDistanceAndTheCompleteFlag) {
  auto node = testing::TestNode::create("{}");
  ASSERT_TRUE(node);
  auto session = (*node)->session();
  auto res = testing::register_resource(*(*node)->tables(), "a/b");
  auto tables = (*node)->tables()->tables.write();
  std::shared_ptr<Resource> root = tables->data.root_res;
  RoutingExpr expr(root, "a/b");

  FaceContext ctx(session.face->state);
  EXPECT_FALSE(QueryTargetQabl::create(ctx, expr, true, Region::local()).has_value());

  ctx.queryable = message::QueryableInfoType{true, 3};
  auto local = QueryTargetQabl::create(ctx, expr, true, Region::local());
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->info, (message::QueryableInfoType{true, 0}));
  EXPECT_EQ(local->region, Region::local());
  EXPECT_EQ(local->dir.dst_face, session.face->state);
  EXPECT_EQ(local->dir.node_id, 0);
  EXPECT_EQ(local->dir.wire_expr, message::WireExpr(0, "a/b", message::Mapping::Sender));
  EXPECT_FALSE(local->dir.wire_expr.is_borrowed());
  EXPECT_EQ(QueryTargetQabl::create(ctx, expr, false, Region::local())->info, (message::QueryableInfoType{false, 0}));

  auto remote = FaceStateBuilder(99, tables->data.qid, Region::north(), protocol::Bound::North, nullptr, HatFaces{})
                    .build();
  FaceContext remote_ctx(remote);
  remote_ctx.queryable = message::QueryableInfoType{false, 0};
  EXPECT_EQ(QueryTargetQabl::create(remote_ctx, expr, true, Region::north())->info,
            (message::QueryableInfoType{false, 1}));
  EXPECT_EQ(expr.resource(), res);
  EXPECT_EQ(expr.key_expr()->as_str(), "a/b");
}

TEST(RoutingExprs, GiveNoKeyForTheRootOrAnInvalidExpression) {
  auto root = Resource::new_root();
  RoutingExpr at_root(root, "");
  EXPECT_EQ(at_root.resource(), root);
  EXPECT_FALSE(at_root.key_expr().has_value());
  RoutingExpr invalid(root, "a//b");
  EXPECT_EQ(invalid.resource(), nullptr);
  EXPECT_FALSE(invalid.key_expr().has_value());
  RoutingExpr missing(root, "x/y");
  EXPECT_EQ(missing.key_expr()->as_str(), "x/y");
}

}  // namespace
}  // namespace qurel::net::routing
