// The routing strategies' route computations on a cache miss, each against the least work any
// route computation does, measured in the same run: a plain loop over the same resources' face
// contexts collecting the destination faces into a vector.
//  - broker data route: 100 session faces, each subscribed on every one of 1,000 resources
//    matching the routed expression (target: at most 2x the anchor);
//  - broker query route: the same faces and resources with a queryable each; a face is a
//    target once per matching resource, completeness by inclusion, sorted by distance (target:
//    at most 2.5x the anchor).
//  - client data and query routes: a client node whose upstream face declared a subscriber (a
//    queryable) on each of the same 1,000 resources, routed from a session; read against the
//    broker's routes of the same run (target: at most the broker's time: a client routes to
//    one upstream face).
// The strategy's operation is called directly under the tables read lock, as the core calls it
// on a miss; nothing is cached between iterations.
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/broker.hpp>
#include <qurel/net/routing/hat/client.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/ratio.hpp"

namespace {

using namespace qurel;
using namespace qurel::net;
using routing::Region;

constexpr int kFaces = 100;
constexpr int kResources = 1000;
constexpr const char* kRouted = "bench/**";

// Records on `hat` a subscriber (a queryable, complete at distance 1) of the context's face on
// every resource, under ids from 1.
void declare_on_all(routing::hat::HatTrait& hat, routing::DispatchContext& ctx,
                    const std::vector<std::shared_ptr<routing::Resource>>& resources, bool queryables) {
  message::EntityId id = 1;
  for (const auto& res : resources) {
    if (queryables) {
      hat.register_queryable(ctx, id++, res, 0, message::QueryableInfoType{true, 1});
    } else {
      hat.register_subscriber(ctx, id++, res, 0, routing::hat::SubscriberInfo{});
    }
  }
}

// kRouted and kResources resources matching it.
std::vector<std::shared_ptr<routing::Resource>> matching_resources(testing::TestNode& node,
                                                                   std::shared_ptr<routing::Resource>& routed) {
  routed = testing::register_resource(*node.tables(), kRouted);
  std::vector<std::shared_ptr<routing::Resource>> resources;
  for (int i = 0; i < kResources; ++i) {
    resources.push_back(testing::register_resource(*node.tables(), "bench/" + std::to_string(i)));
  }
  return resources;
}

// A node whose Local region is served by the broker, with kFaces sessions each holding a
// subscriber (a queryable) on every one of kResources resources matching kRouted, recorded by
// the broker directly: the declarations' propagation is not what is measured.
struct BrokerFanout {
  explicit BrokerFanout(bool queryables) {
    testing::TestNode::Options options;
    options.hat_factory = [](routing::HatKind kind, const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
      if (kind == routing::HatKind::Broker) return std::make_unique<routing::hat::broker::Hat>(region);
      return std::make_unique<testing::FloodHat>(region, protocol::WhatAmI::Peer);
    };
    auto made = testing::TestNode::create("{mode: 'peer', id: 'a1'}", std::move(options));
    if (!made) std::abort();
    node = std::move(*made);
    resources = matching_resources(*node, routed);
    for (int f = 0; f < kFaces; ++f) sessions.push_back(node->session());
    auto ctrl = node->tables()->ctrl_lock.lock(routing::kCtrlLockPoisoned);
    auto t = node->tables()->tables.write(routing::kTablesLockPoisoned);
    routing::hat::HatTrait& hat = **t->hats.get(Region::local());
    for (const auto& session : sessions) {
      routing::DeclarationSink sink;
      routing::DispatchContext ctx{node->tables(), t->data, session.face->state, sink};
      declare_on_all(hat, ctx, resources, queryables);
    }
  }
  ~BrokerFanout() {
    sessions.clear();
    node.reset();
  }

  std::unique_ptr<testing::TestNode> node;
  std::shared_ptr<routing::Resource> routed;
  std::vector<std::shared_ptr<routing::Resource>> resources;
  std::vector<testing::TestNode::Session> sessions;
};

// A client node (the client strategy upstream, the broker for its sessions) whose upstream face
// holds a subscriber (a queryable) on every one of kResources resources matching kRouted,
// recorded by the client strategy directly.
struct ClientUpstream {
  explicit ClientUpstream(bool queryables) {
    testing::TestNode::Options options;
    options.hat_factory = [](routing::HatKind kind, const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
      if (kind == routing::HatKind::Client) return std::make_unique<routing::hat::client::Hat>(region);
      return std::make_unique<routing::hat::broker::Hat>(region);
    };
    auto made = testing::TestNode::create("{mode: 'client', id: 'c1'}", std::move(options));
    if (!made) std::abort();
    node = std::move(*made);
    auto face = testing::ScriptedFace::open(
        *node, {.region = Region::north(), .bound = protocol::Bound::North, .whatami = protocol::WhatAmI::Router});
    if (!face) std::abort();
    upstream = std::move(*face);
    resources = matching_resources(*node, routed);
    auto ctrl = node->tables()->ctrl_lock.lock(routing::kCtrlLockPoisoned);
    auto t = node->tables()->tables.write(routing::kTablesLockPoisoned);
    routing::hat::HatTrait& hat = **t->hats.get(Region::north());
    routing::DeclarationSink sink;
    routing::DispatchContext ctx{node->tables(), t->data, upstream->state(), sink};
    declare_on_all(hat, ctx, resources, queryables);
  }
  ~ClientUpstream() {
    upstream.reset();
    node.reset();
  }

  std::unique_ptr<testing::TestNode> node;
  std::unique_ptr<testing::ScriptedFace> upstream;
  std::shared_ptr<routing::Resource> routed;
  std::vector<std::shared_ptr<routing::Resource>> resources;
};

void client_data_route(benchmark::State& state) {
  ClientUpstream f(false);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto& hat = dynamic_cast<const routing::hat::client::Hat&>(**t->hats.get(Region::north()));
  std::size_t size = 0;
  for (auto _ : state) {
    routing::RoutingExpr expr(f.routed, "");
    routing::SharedDataRoute route = hat.compute_data_route(t->data, Region::local(), expr, 0);
    size = route->size();
    benchmark::DoNotOptimize(route);
  }
  if (size != 1) state.SkipWithError("the route is not the upstream face alone");
}

// Each matching resource's queryable, then the bare upstream target (no interest finalized).
void client_query_route(benchmark::State& state) {
  ClientUpstream f(true);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto& hat = dynamic_cast<const routing::hat::client::Hat&>(**t->hats.get(Region::north()));
  std::size_t size = 0;
  for (auto _ : state) {
    routing::RoutingExpr expr(f.routed, "");
    routing::SharedQueryRoute route = hat.compute_query_route(t->data, Region::local(), expr, 0);
    size = route->size();
    benchmark::DoNotOptimize(route);
  }
  if (size != static_cast<std::size_t>(kResources) + 1) state.SkipWithError("the route misses targets");
}

void broker_data_route(benchmark::State& state) {
  BrokerFanout f(false);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto& hat = dynamic_cast<const routing::hat::broker::Hat&>(**t->hats.get(Region::local()));
  std::size_t size = 0;
  for (auto _ : state) {
    routing::RoutingExpr expr(f.routed, "");
    routing::SharedDataRoute route = hat.compute_data_route(t->data, Region::local(), expr, 0);
    size = route->size();
    benchmark::DoNotOptimize(route);
  }
  if (size != static_cast<std::size_t>(kFaces)) state.SkipWithError("the route does not hold every face");
}

// The anchor: the same match list and face contexts, the subscribed (queryable) faces pushed
// into a vector.
void anchor_loop(benchmark::State& state, bool queryables) {
  BrokerFanout f(queryables);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  std::size_t size = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<routing::FaceState>> faces;
    for (const auto& weak : f.routed->context->matches) {
      std::shared_ptr<routing::Resource> match = weak.lock();
      for (const auto& [id, fctx] : match->face_ctxs) {
        if (queryables ? fctx->queryable.has_value() : fctx->subscriber) faces.push_back(fctx->face);
      }
    }
    size = faces.size();
    benchmark::DoNotOptimize(faces);
  }
  if (size != static_cast<std::size_t>(kFaces) * kResources) state.SkipWithError("the loop missed contexts");
}

void broker_query_route(benchmark::State& state) {
  BrokerFanout f(true);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto& hat = dynamic_cast<const routing::hat::broker::Hat&>(**t->hats.get(Region::local()));
  std::size_t size = 0;
  for (auto _ : state) {
    routing::RoutingExpr expr(f.routed, "");
    routing::SharedQueryRoute route = hat.compute_query_route(t->data, Region::local(), expr, 0);
    size = route->size();
    benchmark::DoNotOptimize(route);
  }
  if (size != static_cast<std::size_t>(kFaces) * kResources) state.SkipWithError("the route misses targets");
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("broker/data route, cache miss", broker_data_route);
  add("anchor/face-context loop, subscribers", [](benchmark::State& s) { anchor_loop(s, false); });
  compare("broker data route, 100 faces x 1000 resources / plain loop (target <= 2)", "broker/data route, cache miss",
          "anchor/face-context loop, subscribers", Compare::Cost);
  add("broker/query route, cache miss", broker_query_route);
  add("anchor/face-context loop, queryables", [](benchmark::State& s) { anchor_loop(s, true); });
  compare("broker query route, 100 faces x 1000 resources / plain loop (target <= 2.5)",
          "broker/query route, cache miss", "anchor/face-context loop, queryables", Compare::Cost);
  add("client/data route, cache miss", client_data_route);
  compare("client data route, 1 upstream face x 1000 resources / broker data route (target <= 1)",
          "client/data route, cache miss", "broker/data route, cache miss", Compare::Cost);
  add("client/query route, cache miss", client_query_route);
  compare("client query route, 1 upstream face x 1000 resources / broker query route (target <= 1)",
          "client/query route, cache miss", "broker/query route, cache miss", Compare::Cost);
  return true;
}();

}  // namespace
