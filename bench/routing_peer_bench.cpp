// The peer strategy's data route on a cache miss against the least work any route computation
// does, measured in the same run: a plain loop over the same resources' face contexts
// collecting the destination faces into a vector (the anchor of the strategies' benchmark).
//  - peer data route: 100 North peer faces (initial interest finalized), each subscribed on
//    every one of 1,000 resources matching the routed expression, data from a session: each
//    face also passes the unfinalized-interest checks toward North (target: at most 2.5x the
//    anchor).
// The strategy's operation is called directly under the tables read lock, as the core calls it
// on a miss; nothing is cached between iterations.
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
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

// A peer node whose North region is served by the peer strategy, with kFaces North peers
// (bound North, initial interest finalized) each holding a subscriber on every one of
// kResources resources matching kRouted, recorded by the strategy directly.
struct PeerFanout {
  PeerFanout() {
    testing::TestNode::Options options;
    options.hat_factory = [](routing::HatKind kind, const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
      if (kind == routing::HatKind::Peer) return std::make_unique<routing::hat::peer::Hat>(region);
      return std::make_unique<routing::hat::broker::Hat>(region);
    };
    auto made = testing::TestNode::create("{mode: 'peer', id: 'a1'}", std::move(options));
    if (!made) std::abort();
    node = std::move(*made);
    routed = testing::register_resource(*node->tables(), kRouted);
    for (int i = 0; i < kResources; ++i) {
      resources.push_back(testing::register_resource(*node->tables(), "bench/" + std::to_string(i)));
    }
    for (int f = 0; f < kFaces; ++f) {
      auto face = testing::ScriptedFace::open(
          *node, {.region = Region::north(), .bound = protocol::Bound::North, .whatami = protocol::WhatAmI::Peer,
                  .qid = protocol::QurelIdProto::rand()});
      if (!face) std::abort();
      peers.push_back(std::move(*face));
    }
    auto ctrl = node->tables()->ctrl_lock.lock(routing::kCtrlLockPoisoned);
    auto t = node->tables()->tables.write(routing::kTablesLockPoisoned);
    auto& hat = dynamic_cast<routing::hat::peer::Hat&>(**t->hats.get(Region::north()));
    for (const auto& peer : peers) {
      peer->state()->local_interests.at(0).finalized = true;
      routing::DeclarationSink sink;
      routing::DispatchContext ctx{node->tables(), t->data, peer->state(), sink, *ctrl};
      message::EntityId id = 1;
      for (const auto& res : resources) hat.register_subscriber(ctx, id++, res, 0, routing::hat::SubscriberInfo{});
    }
  }
  ~PeerFanout() {
    peers.clear();
    node.reset();
  }

  std::unique_ptr<testing::TestNode> node;
  std::shared_ptr<routing::Resource> routed;
  std::vector<std::shared_ptr<routing::Resource>> resources;
  std::vector<std::unique_ptr<testing::ScriptedFace>> peers;
};

void peer_data_route(benchmark::State& state) {
  PeerFanout f;
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto& hat = dynamic_cast<const routing::hat::peer::Hat&>(**t->hats.get(Region::north()));
  std::size_t size = 0;
  for (auto _ : state) {
    routing::RoutingExpr expr(f.routed, "");
    routing::SharedDataRoute route = hat.compute_data_route(t->data, Region::local(), expr, 0);
    size = route->size();
    benchmark::DoNotOptimize(route);
  }
  if (size != static_cast<std::size_t>(kFaces)) state.SkipWithError("the route does not hold every face");
}

// The anchor of the peer's fan-out: the same loop over its match list and face contexts.
void peer_anchor_loop(benchmark::State& state) {
  PeerFanout f;
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  std::size_t size = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<routing::FaceState>> faces;
    for (const auto& weak : f.routed->context->matches) {
      std::shared_ptr<routing::Resource> match = weak.lock();
      for (const auto& [id, fctx] : match->face_ctxs) {
        if (fctx->subscriber) faces.push_back(fctx->face);
      }
    }
    size = faces.size();
    benchmark::DoNotOptimize(faces);
  }
  if (size != static_cast<std::size_t>(kFaces) * kResources) state.SkipWithError("the loop missed contexts");
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("peer/data route, cache miss", peer_data_route);
  add("anchor/face-context loop, peer subscribers", peer_anchor_loop);
  compare("peer data route, 100 North faces x 1000 resources / plain loop (target <= 2.5)",
          "peer/data route, cache miss", "anchor/face-context loop, peer subscribers", Compare::Cost);
  return true;
}();

}  // namespace
