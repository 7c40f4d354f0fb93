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
//  - router data and query routes: a router whose graph holds 100 routers (a random connected
//    graph of average degree 4 learnt from its one neighbour's link state), each of the 99
//    others holding a subscriber (a queryable) on each of 100 resources matching the routed
//    expression, routed from a session along the router's own tree; against the plain loop
//    over the same number of holders (99 session faces on each of 100 resources) (target: at
//    most 3x the anchor: one tree look-up per holder router is the extra).
//  - router tree computation: do_compute_trees on the same 100-router graph, unchanged, so no
//    tree gains children and nothing is re-sent, against the graph's own compute_trees on the
//    same network (target: at most 1.5x, and under 5 ms).
//  - router re-send pass: a tree computation in which a 20-router graph's tree regains a child
//    that is sent 10,000 sourced subscriber declarations: the write-lock hold, with the faces'
//    test transports counting what they are sent (target: at most 20 ms), and once more with
//    them recording a copy of every message, which the test transport alone costs.
// The strategy's operation is called directly under the tables read lock (the tree computation
// under the write lock), as the core (the tree worker) calls it; nothing is cached between
// iterations.
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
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
                                                                   std::shared_ptr<routing::Resource>& routed,
                                                                   int count = kResources) {
  routed = testing::register_resource(*node.tables(), kRouted);
  std::vector<std::shared_ptr<routing::Resource>> resources;
  for (int i = 0; i < count; ++i) {
    resources.push_back(testing::register_resource(*node.tables(), "bench/" + std::to_string(i)));
  }
  return resources;
}

enum class Routed { Data, Query };

// Routes data (a query) from a session on `routed` through `hat` once per iteration; returns
// the last route.
template <Routed kind>
auto measure_route(benchmark::State& state, const routing::hat::HatTrait& hat, const routing::TablesData& tables,
                   const std::shared_ptr<routing::Resource>& routed) {
  std::conditional_t<kind == Routed::Data, routing::SharedDataRoute, routing::SharedQueryRoute> route;
  for (auto _ : state) {
    routing::RoutingExpr expr(routed, "");
    if constexpr (kind == Routed::Data) {
      route = hat.compute_data_route(tables, Region::local(), expr, 0);
    } else {
      route = hat.compute_query_route(tables, Region::local(), expr, 0);
    }
    benchmark::DoNotOptimize(route);
  }
  return route;
}

// A node whose Local region is served by the broker, with `faces` sessions each holding a
// subscriber (a queryable) on every one of `count` resources matching kRouted, recorded by the
// broker directly: the declarations' propagation is not what is measured.
struct BrokerFanout {
  explicit BrokerFanout(bool queryables, int faces = kFaces, int count = kResources) {
    testing::TestNode::Options options;
    options.hat_factory = [](routing::HatKind kind, const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
      if (kind == routing::HatKind::Broker) return std::make_unique<routing::hat::broker::Hat>(region);
      return std::make_unique<testing::FloodHat>(region, protocol::WhatAmI::Peer);
    };
    auto made = testing::TestNode::create("{mode: 'peer', id: 'a1'}", std::move(options));
    if (!made) std::abort();
    node = std::move(*made);
    resources = matching_resources(*node, routed, count);
    for (int f = 0; f < faces; ++f) sessions.push_back(node->session());
    auto ctrl = node->tables()->ctrl_lock.lock(routing::kCtrlLockPoisoned);
    auto t = node->tables()->tables.write(routing::kTablesLockPoisoned);
    routing::hat::HatTrait& hat = **t->hats.get(Region::local());
    for (const auto& session : sessions) {
      routing::DeclarationSink sink;
      routing::DispatchContext ctx{node->tables(), t->data, session.face->state, sink, *ctrl};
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
    routing::DispatchContext ctx{node->tables(), t->data, upstream->state(), sink, *ctrl};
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
  const auto route = measure_route<Routed::Data>(state, **t->hats.get(Region::north()), t->data, f.routed);
  if (!route || route->size() != 1) state.SkipWithError("the route is not the upstream face alone");
}

// Each matching resource's queryable, then the bare upstream target (no interest finalized).
void client_query_route(benchmark::State& state) {
  ClientUpstream f(true);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto route = measure_route<Routed::Query>(state, **t->hats.get(Region::north()), t->data, f.routed);
  if (!route || route->size() != static_cast<std::size_t>(kResources) + 1)
    state.SkipWithError("the route misses targets");
}

void broker_data_route(benchmark::State& state) {
  BrokerFanout f(false);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto route = measure_route<Routed::Data>(state, **t->hats.get(Region::local()), t->data, f.routed);
  if (!route || route->size() != static_cast<std::size_t>(kFaces))
    state.SkipWithError("the route does not hold every face");
}

// The anchor: the same match list and face contexts, the subscribed (queryable) faces pushed
// into a vector.
void anchor_loop(benchmark::State& state, bool queryables, int faces = kFaces, int count = kResources) {
  BrokerFanout f(queryables, faces, count);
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
  if (size != static_cast<std::size_t>(faces) * count) state.SkipWithError("the loop missed contexts");
}

void broker_query_route(benchmark::State& state) {
  BrokerFanout f(true);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto route = measure_route<Routed::Query>(state, **t->hats.get(Region::local()), t->data, f.routed);
  if (!route || route->size() != static_cast<std::size_t>(kFaces) * kResources)
    state.SkipWithError("the route misses targets");
}

// ---- The router strategy.

constexpr std::size_t kRouters = 100;
constexpr int kRouterResources = 100;

// Router k of the generated graphs (k >= 1; router 0 is the node itself): two bytes, never the
// node's one-byte id.
protocol::QurelIdProto router_qid(std::size_t k) {
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(k & 0xFF), static_cast<std::uint8_t>((k >> 8) + 1)};
  auto qid = protocol::QurelIdProto::try_from(bytes);
  if (!qid) std::abort();
  return *qid;
}

// A router node: the router strategy in its router regions, brokers in the client and Local
// ones.
std::unique_ptr<testing::TestNode> router_node() {
  testing::TestNode::Options options;
  options.hat_factory = [](routing::HatKind kind, const Region& region) -> std::unique_ptr<routing::hat::HatTrait> {
    if (kind == routing::HatKind::Router) return std::make_unique<routing::hat::router::Hat>(region);
    if (kind == routing::HatKind::Broker) return std::make_unique<routing::hat::broker::Hat>(region);
    return std::make_unique<testing::FloodHat>(region, protocol::WhatAmI::Peer);
  };
  auto made = testing::TestNode::create("{mode: 'router', id: 'a1'}", std::move(options));
  if (!made) std::abort();
  return std::move(*made);
}

// The face of router k (router_qid), a North neighbour of `node`.
std::unique_ptr<testing::ScriptedFace> router_face(testing::TestNode& node, std::size_t k) {
  auto face = testing::ScriptedFace::open(node, {.region = Region::north(),
                                                 .bound = protocol::Bound::North,
                                                 .whatami = protocol::WhatAmI::Router,
                                                 .qid = router_qid(k)});
  if (!face) std::abort();
  return std::move(*face);
}

// The link state a neighbour (router 1) sends of a random connected graph of `n` routers: the
// node (router 0) linked to router 1 alone, the others joined by a random spanning tree plus
// random edges up to an average degree of 4, weights 1 to 1000: every router is reached through
// the one face. Each router's number is its index.
net_protocol::LinkStateList random_graph(std::size_t n, const protocol::QurelIdProto& own, unsigned seed) {
  std::mt19937 rng(seed);
  auto below = [&](std::size_t k) { return std::uniform_int_distribution<std::size_t>(0, k - 1)(rng); };
  std::set<std::pair<std::size_t, std::size_t>> edges{{0, 1}};
  for (std::size_t k = 2; k < n; ++k) edges.emplace(1 + below(k - 1), k);
  while (edges.size() < 2 * n) {
    const std::size_t a = 1 + below(n - 1);
    const std::size_t b = 1 + below(n - 1);
    if (a != b) edges.emplace(std::min(a, b), std::max(a, b));
  }
  net_protocol::LinkStateList list;
  list.link_states.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto& state = list.link_states[k];
    state.psid = k;
    state.sn = k == 0 ? 1000 : 5;  // above the node's own, so that its links are the graph's
    state.qid = k == 0 ? own : router_qid(k);
    state.whatami = protocol::WhatAmI::Router;
    state.link_weights.emplace();
  }
  for (const auto& [a, b] : edges) {
    const auto w = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 1000)(rng));
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      list.link_states[x].links.push_back(y);
      list.link_states[x].link_weights->push_back(w);
    }
  }
  return list;
}

const routing::hat::router::Hat& router_hat(const routing::Tables& t) {
  return dynamic_cast<const routing::hat::router::Hat&>(**t.hats.get(Region::north()));
}

// A router node whose North region (the router strategy) learnt a random graph of `routers`
// routers from the link state of its one neighbour (random_graph), its trees computed by the tree worker; each
// router other than the node holds a subscriber and a queryable (complete) on every one of
// `count` resources matching kRouted, recorded by the strategy from the neighbour's face.
struct RouterGraph {
  RouterGraph(std::size_t routers, int count) {
    node = router_node();
    neighbour = router_face(*node, 1);
    auto msg = net_protocol::link_state_msg(random_graph(routers, node->qid(), static_cast<unsigned>(routers)));
    if (!msg || !neighbour->inject(std::move(msg->body))) std::abort();
    // The worker computes the trees after its pause: wait for them (set-up, not measured).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        auto t = node->tables()->tables.read(routing::kTablesLockPoisoned);
        const net_protocol::Network* net = router_hat(*t).network();
        if (net->graph().node_count() == routers && net->trees().size() >= routers) break;
      }
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    resources = matching_resources(*node, routed, count);
    auto ctrl = node->tables()->ctrl_lock.lock(routing::kCtrlLockPoisoned);
    auto t = node->tables()->tables.write(routing::kTablesLockPoisoned);
    routing::hat::HatTrait& hat = **t->hats.get(Region::north());
    routing::DeclarationSink sink;
    routing::DispatchContext ctx{node->tables(), t->data, neighbour->state(), sink, *ctrl};
    message::EntityId id = 1;
    for (const auto& res : resources) {
      for (std::size_t k = 1; k < routers; ++k) {
        const auto router = static_cast<routing::NodeId>(k);
        hat.register_subscriber(ctx, id++, res, router, routing::hat::SubscriberInfo{});
        hat.register_queryable(ctx, id++, res, router, message::QueryableInfoType{true, 1});
      }
    }
  }
  ~RouterGraph() {
    neighbour.reset();
    node.reset();
  }

  std::unique_ptr<testing::TestNode> node;
  std::unique_ptr<testing::ScriptedFace> neighbour;
  std::shared_ptr<routing::Resource> routed;
  std::vector<std::shared_ptr<routing::Resource>> resources;
};

constexpr std::size_t kRouterHolders = (kRouters - 1) * kRouterResources;

// Every holder router is behind the one neighbour: one direction.
void router_data_route(benchmark::State& state) {
  RouterGraph f(kRouters, kRouterResources);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto route = measure_route<Routed::Data>(state, router_hat(*t), t->data, f.routed);
  if (!route || route->size() != 1) state.SkipWithError("the route is not the neighbour's face alone");
}

// A target per holder router and matching resource, sorted by distance.
void router_query_route(benchmark::State& state) {
  RouterGraph f(kRouters, kRouterResources);
  auto t = f.node->tables()->tables.read(routing::kTablesLockPoisoned);
  const auto route = measure_route<Routed::Query>(state, router_hat(*t), t->data, f.routed);
  if (!route || route->size() != kRouterHolders) {
    state.SkipWithError(
        fmt::format("the route holds {} targets, not {}", route ? route->size() : 0, kRouterHolders).c_str());
  } else if (!std::ranges::is_sorted(*route, {}, [](const auto& q) { return q.info ? q.info->distance : 0; })) {
    state.SkipWithError("the targets are not sorted by distance");
  }
}

// The graph is unchanged between computations: no tree gains children, nothing is re-sent.
void router_do_compute_trees(benchmark::State& state) {
  RouterGraph f(kRouters, kRouterResources);
  const std::size_t sent_before = f.neighbour->sent().size();
  {
    auto t = f.node->tables()->tables.write(routing::kTablesLockPoisoned);
    auto& hat = dynamic_cast<routing::hat::router::Hat&>(**t->hats.get(Region::north()));
    routing::DeclarationSink sink;
    for (auto _ : state) hat.do_compute_trees(t->data, sink);
    if (hat.network()->trees().size() < kRouters) state.SkipWithError("the computation lost trees");
    if (!sink.empty()) state.SkipWithError("a computation re-sent declarations");
  }
  if (f.neighbour->sent().size() != sent_before) state.SkipWithError("a computation sent declarations");
}

// The anchor: the graph's own computation of every tree, on the strategy's network itself (the
// same graph, under the same lock), without the re-send passes and the route invalidation.
void network_compute_trees(benchmark::State& state) {
  RouterGraph f(kRouters, kRouterResources);
  auto t = f.node->tables()->tables.write(routing::kTablesLockPoisoned);
  auto& net = const_cast<net_protocol::Network&>(*router_hat(*t).network());
  for (auto _ : state) benchmark::DoNotOptimize(net.compute_trees());
  if (net.trees().size() < kRouters) state.SkipWithError("the computation lost trees");
}

// ---- The re-send pass: the whole computation runs under the tables write lock, which stalls
// the data path.

constexpr std::size_t kResendRouters = 20;
constexpr int kResendDeclarations = 10000;

// The link state router 1 sends of `n` routers: the node (router 0) linked to routers 1 and 2,
// routers 3 to n-1 hanging off router 1 (a chain with a shortcut every third router), and,
// when `shortcut`, a light edge 1 – 2. Without it router 2 is reached from router 1 through
// the node alone, so in router 1's tree the node's child is router 2; with it the node has no
// child there. `sn` must grow from one list to the next (the node's own entry excepted).
net_protocol::LinkStateList resend_graph(std::size_t n, const protocol::QurelIdProto& own, bool shortcut,
                                         std::uint64_t sn) {
  std::vector<std::pair<std::size_t, std::size_t>> edges{{0, 1}, {0, 2}, {1, 3}};
  for (std::size_t k = 4; k < n; ++k) {
    edges.emplace_back(k - 1, k);
    if (k % 3 == 0) edges.emplace_back(1, k);
  }
  if (shortcut) edges.emplace_back(1, 2);
  net_protocol::LinkStateList list;
  list.link_states.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto& state = list.link_states[k];
    state.psid = k;
    state.sn = k == 0 ? 1000 : sn;
    state.qid = k == 0 ? own : router_qid(k);
    state.whatami = protocol::WhatAmI::Router;
    state.link_weights.emplace();
  }
  for (const auto& [a, b] : edges) {
    const std::uint16_t w = a == 1 && b == 2 ? 1 : 100;
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      list.link_states[x].links.push_back(y);
      list.link_states[x].link_weights->push_back(w);
    }
  }
  return list;
}

// Whether a message is a subscriber declaration.
bool declares_subscriber(const message::NetworkMessage& msg) {
  const auto* declare = std::get_if<message::Declare>(&msg.body);
  return declare != nullptr && std::holds_alternative<message::DeclareSubscriber>(declare->body);
}

// A router node linked to routers 1 and 2 (two faces) in resend_graph without the shortcut,
// its trees computed, holding kResendDeclarations subscribers sourced at router 1 (each on its
// own resource). Each iteration adds the shortcut and recomputes (not measured), then removes
// it again and measures the computation, in which the node's child in router 1's tree comes
// back and is sent every one of router 1's subscribers. What is measured is the whole tree
// computation: the graph's trees and the strategy's re-send pass under the tables write lock
// (the hold that stalls the data path), which collect the re-sends, then the routing core's
// send path of every collected declaration down to the transport's schedule. With `recorded`,
// the faces' test transports also keep a copy of every message sent (the scripted faces'
// record, a cost of the test transport alone); without, their schedule only counts the
// subscriber declarations.
void router_resend_pass(benchmark::State& state, bool recorded) {
  std::unique_ptr<testing::TestNode> node = router_node();
  const auto counted = std::make_shared<std::atomic<std::size_t>>(0);
  const auto face_of = [&](std::size_t k) {
    testing::ScriptedFace::Options options{.region = Region::north(),
                                           .bound = protocol::Bound::North,
                                           .whatami = protocol::WhatAmI::Router,
                                           .qid = router_qid(k)};
    if (!recorded) {
      options.deliver = [counted](message::NetworkMessage& msg) {
        if (declares_subscriber(msg)) counted->fetch_add(1, std::memory_order_relaxed);
        return true;
      };
    }
    auto face = testing::ScriptedFace::open(*node, std::move(options));
    if (!face) std::abort();
    return std::move(*face);
  };
  std::unique_ptr<testing::ScriptedFace> f1 = face_of(1);
  std::unique_ptr<testing::ScriptedFace> f2 = face_of(2);
  // Subscriber declarations sent to router 2 so far.
  const auto sent_to_2 = [&] {
    return recorded ? static_cast<std::size_t>(std::ranges::count_if(f2->sent(), declares_subscriber))
                    : counted->load(std::memory_order_relaxed);
  };
  std::vector<std::shared_ptr<routing::Resource>> resources;
  for (int i = 0; i < kResendDeclarations; ++i) {
    resources.push_back(testing::register_resource(*node->tables(), "resend/" + std::to_string(i)));
  }
  std::size_t sent_before = 0;
  std::size_t sent_after = 0;
  bool all_routers = true;
  {
    auto ctrl = node->tables()->ctrl_lock.lock(routing::kCtrlLockPoisoned);
    auto t = node->tables()->tables.write(routing::kTablesLockPoisoned);
    auto& hat = dynamic_cast<routing::hat::router::Hat&>(**t->hats.get(Region::north()));
    routing::DeclarationSink sink;
    routing::DispatchContext ctx{node->tables(), t->data, f1->state(), sink, *ctrl};
    routing::hat::OtherHats others;
    std::uint64_t sn = 5;
    const auto receive = [&](bool shortcut) {
      auto msg = net_protocol::link_state_msg(resend_graph(kResendRouters, node->qid(), shortcut, sn++));
      if (!msg) std::abort();
      message::Oam oam = std::get<message::Oam>(msg->body);
      if (!hat.handle_oam(ctx, oam, others)) std::abort();
    };
    // A computation collects its re-sends; here they leave at once (the faces' test transports
    // never wait, so sending under the tables lock holds it no longer than sending after it).
    const auto compute_and_send = [&] {
      hat.do_compute_trees(t->data, sink);
      sink.deliver();
    };
    receive(false);
    compute_and_send();
    message::EntityId id = 1;
    for (const auto& res : resources) hat.register_subscriber(ctx, id++, res, 1, routing::hat::SubscriberInfo{});
    sink.deliver();  // the subscribers' own declarations, before the count starts
    sent_before = sent_to_2();
    for (auto _ : state) {
      state.PauseTiming();
      receive(true);
      compute_and_send();
      receive(false);
      state.ResumeTiming();
      compute_and_send();
    }
    sent_after = sent_to_2();
    all_routers = hat.network()->graph().node_count() == kResendRouters;
  }
  if (!all_routers) state.SkipWithError("the graph lost routers");
  if (sent_after - sent_before != state.iterations() * static_cast<std::size_t>(kResendDeclarations)) {
    state.SkipWithError(fmt::format("{} subscribers re-sent in {} computations, not {} each", sent_after - sent_before,
                                    state.iterations(), kResendDeclarations)
                            .c_str());
  }
  f2.reset();
  f1.reset();
  node.reset();
}

// The anchor: the graph's own computation of every tree on a 20-router graph, without sending.
void network_compute_trees_20(benchmark::State& state) {
  RouterGraph f(kResendRouters, 1);
  auto t = f.node->tables()->tables.write(routing::kTablesLockPoisoned);
  auto& net = const_cast<net_protocol::Network&>(*router_hat(*t).network());
  for (auto _ : state) benchmark::DoNotOptimize(net.compute_trees());
  if (net.trees().size() < kResendRouters) state.SkipWithError("the computation lost trees");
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
  constexpr int kAnchorFaces = static_cast<int>(kRouters) - 1;
  add("router/data route, cache miss", router_data_route);
  add("anchor/face-context loop, 99 faces x 100 resources, subscribers",
      [](benchmark::State& s) { anchor_loop(s, false, kAnchorFaces, kRouterResources); });
  compare("router data route, 99 holder routers x 100 resources / plain loop (target <= 3)",
          "router/data route, cache miss", "anchor/face-context loop, 99 faces x 100 resources, subscribers",
          Compare::Cost);
  add("router/query route, cache miss", router_query_route);
  add("anchor/face-context loop, 99 faces x 100 resources, queryables",
      [](benchmark::State& s) { anchor_loop(s, true, kAnchorFaces, kRouterResources); });
  compare("router query route, 99 holder routers x 100 resources / plain loop (target <= 3)",
          "router/query route, cache miss", "anchor/face-context loop, 99 faces x 100 resources, queryables",
          Compare::Cost);
  add("router/do_compute_trees, 100 routers, unchanged", router_do_compute_trees);
  add("anchor/Network::compute_trees, 100 routers", network_compute_trees);
  compare("router tree computation / the graph's compute_trees, 100 routers (target <= 1.5, and < 5 ms)",
          "router/do_compute_trees, 100 routers, unchanged", "anchor/Network::compute_trees, 100 routers",
          Compare::Cost);
  // Every iteration sends 10,000 messages (and records them, in the first row): a few
  // iterations suffice.
  add("router/re-send pass, 10000 declarations, 20 routers, recorded",
      [](benchmark::State& s) { router_resend_pass(s, true); })
      ->Iterations(5);
  add("router/re-send pass, 10000 declarations, 20 routers",
      [](benchmark::State& s) { router_resend_pass(s, false); })
      ->Iterations(5);
  add("anchor/Network::compute_trees, 20 routers", network_compute_trees_20);
  compare(
      "router re-send pass, 10000 sourced declarations / the graph's compute_trees, 20 routers "
      "(target: the pass <= 20 ms)",
      "router/re-send pass, 10000 declarations, 20 routers", "anchor/Network::compute_trees, 20 routers",
      Compare::Cost);
  return true;
}();

}  // namespace
