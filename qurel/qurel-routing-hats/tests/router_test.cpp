// The router strategy on router nodes linked in-process: every router region served by
// router::Hat with its real tree worker on the "net" pool, the Local and client regions by
// brokers, the peer regions by the test strategy; sessions as recording faces.
#include <qurel/buffers/qbuf.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/oam.hpp>
#include <qurel/message/push.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/fake_runtime_handle.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <map>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <memory>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "pushes_under_lock.hpp"
#include "router/router_parts.hpp"

namespace qurel::net::routing::hat::router_tests {
namespace {

using hat::test::declare;
using hat::test::key;
using hat::test::logged;
using hat::test::put_on;
using hat::test::pushes;
using hat::test::with_context;
using message::QueryableInfoType;
using protocol::QurelIdProto;
using protocol::Region;
using protocol::WhatAmI;
using testing::TestNode;

const Region kNorth = Region::north();

HatFactory router_factory() {
  return [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    if (kind == HatKind::Router) return std::make_unique<router::Hat>(region);
    if (kind == HatKind::Broker) return std::make_unique<broker::Hat>(region);
    return std::make_unique<testing::FloodHat>(region, WhatAmI::Peer);
  };
}

std::unique_ptr<TestNode> router_node(std::string_view id, std::string_view extra = "") {
  TestNode::Options options;
  options.hat_factory = router_factory();
  auto node = TestNode::create(fmt::format("{{mode: 'router', id: '{}' {}}}", id, extra), std::move(options));
  EXPECT_TRUE(node) << node.error();
  return node ? std::move(*node) : nullptr;
}

router::Hat& router_of(Tables& t, const Region& region = kNorth) {
  std::unique_ptr<HatTrait>* hat = t.hats.get(region);
  EXPECT_NE(hat, nullptr);
  return downcast_context<router::Hat>(hat->get(), "the region is served by the router strategy");
}

// Whether the router strategy sends data on `data_key` (and queries on `query_key`, when given)
// from `source` arriving in `region` to `to` alone. Routes follow the trees, which a worker
// recomputes after each change of the graph: what is sent before then can be dropped, as the
// routing is specified.
bool routes_lead_to(Tables& t, const Region& region, routing::NodeId source, std::string_view data_key,
                    std::optional<std::string_view> query_key, const std::shared_ptr<FaceState>& to) {
  router::Hat& hat = router_of(t);
  RoutingExpr data(t.data.root_res, data_key);
  const SharedDataRoute d = hat.compute_data_route(t.data, region, data, source);
  if (d->size() != 1 || d->front().dst_face != to) return false;
  if (!query_key) return true;
  RoutingExpr query(t.data.root_res, *query_key);
  const SharedQueryRoute q = hat.compute_query_route(t.data, region, query, source);
  return q->size() == 1 && q->front().dir.dst_face == to;
}

// The same for what a node's own session `from` sends.
bool own_routes_lead_to(Tables& t, const FaceState& from, std::string_view data_key,
                        std::optional<std::string_view> query_key, const std::shared_ptr<FaceState>& to) {
  return routes_lead_to(t, from.region, router_of(t).map_routing_context(t.data, from, 0), data_key, query_key, to);
}

// Polls `pred` under the node's tables write lock until it holds (the tree worker and the
// in-process deliveries run on other threads; the predicates reach the strategies through
// their non-const accessors); false after a generous deadline.
bool eventually(TestNode& node, const std::function<bool(Tables&)>& pred) {
  return test_support::eventually(
      [&] {
        TestNode::settle();
        auto t = node.tables()->tables.write(kTablesLockPoisoned);
        return pred(*t);
      },
      std::chrono::seconds(30));
}

// Whether every node's graph holds `n` nodes and has trees for all of them in which it is
// reached from every root. Trees are computed a while after the graph changes, so trees that
// merely exist may still be those of a graph that lacked a link: on a busy machine a message
// sent then would follow them and be dropped.
bool converged(const std::vector<TestNode*>& nodes, std::size_t n) {
  return std::ranges::all_of(nodes, [&](TestNode* node) {
    return eventually(*node, [&](Tables& t) {
      const net_protocol::Network* net = router_of(t).network();
      if (net->graph().node_count() != n || net->trees().size() < n) return false;
      return std::ranges::all_of(net->graph().indices(), [&](net_protocol::NodeIndex root) {
        return root == net->own_index() || (root < net->trees().size() && net->trees()[root].parent.has_value());
      });
    });
  });
}

// Two routers linked North to North, their graphs converged.
struct Pair {
  std::unique_ptr<TestNode> a = router_node("a1");
  std::unique_ptr<TestNode> b = router_node("b2");
  QResult<std::unique_ptr<testing::InProcessLink>> ab =
      a && b ? testing::link(*a, *b) : std::unexpected(QERR("a router node could not be made"));

  bool connected() { return ab && converged({a.get(), b.get()}, 2); }
  ~Pair() {
    if (ab) ab->reset();
  }
};

std::shared_ptr<Resource> resource(TestNode& node, std::string_view expr) {
  return testing::register_resource(*node.tables(), expr);
}

// The routers holding each kind on `expr` at `node`.
struct Holders {
  std::vector<QurelIdProto> subs;
  std::vector<QurelIdProto> qabls;
  std::vector<QurelIdProto> tokens;
};
Holders holders(Tables& t, const std::shared_ptr<Resource>& res) {
  const auto& ctx = res->hat_ctx<router::HatContext>(kNorth, "a router context");
  Holders out;
  out.subs.assign(ctx.router_subs.begin(), ctx.router_subs.end());
  for (const auto& [qid, info] : ctx.router_qabls) out.qabls.push_back(qid);
  out.tokens.assign(ctx.router_tokens.begin(), ctx.router_tokens.end());
  for (auto* v : {&out.subs, &out.qabls, &out.tokens}) std::ranges::sort(*v);
  (void)t;
  return out;
}

bool holds(const std::vector<QurelIdProto>& ids, const QurelIdProto& qid) {
  return std::ranges::find(ids, qid) != ids.end();
}

// ---------------------------------------------------------------------------------------------
// State, configuration and the base operations

// The holder sets stay sorted and free of duplicates whatever order the routers declare in,
// and every look-up agrees with what was inserted and erased.
TEST(RouterHolders, StaySortedUniqueAndFindWhatTheyHold) {
  std::vector<QurelIdProto> ids;
  for (int k = 1; k <= 40; ++k) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>((k * 37) % 251), static_cast<std::uint8_t>(k % 3 + 1)};
    ids.push_back(QurelIdProto::try_from(bytes).value());
  }
  router::Holders<QurelIdProto> set;
  router::Holders<std::pair<QurelIdProto, QueryableInfoType>> map;
  for (const QurelIdProto& id : ids) {
    EXPECT_TRUE(set.insert(id).second);
    map.insert_or_assign(id, QueryableInfoType{.complete = false, .distance = 1});
  }
  for (const QurelIdProto& id : ids) {
    EXPECT_FALSE(set.insert(id).second);
    map.insert_or_assign(id, QueryableInfoType{.complete = true, .distance = 2});
  }
  EXPECT_EQ(set.size(), ids.size());
  EXPECT_EQ(map.size(), ids.size());
  EXPECT_TRUE(std::ranges::is_sorted(set));
  EXPECT_TRUE(std::ranges::is_sorted(map, {}, [](const auto& entry) { return entry.first; }));
  EXPECT_TRUE(std::ranges::all_of(map, [](const auto& entry) { return entry.second.distance == 2; }));
  // Every other id goes, by key and by predicate.
  for (std::size_t i = 0; i < ids.size(); i += 2) EXPECT_EQ(set.erase(ids[i]), 1u);
  EXPECT_EQ(map.erase_if([&](const auto& entry) { return !set.contains(entry.first); }), ids.size() / 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const bool kept = i % 2 == 1;
    EXPECT_EQ(set.contains(ids[i]), kept);
    EXPECT_EQ(map.find(ids[i]) != map.end(), kept);
    if (kept) {
      EXPECT_EQ(map.find(ids[i])->first, ids[i]);
    }
  }
  EXPECT_EQ(set.erase(ids[0]), 0u);
}

TEST(RouterHat, InitRefusesBadSettingsAndLeavesNoGraph) {
  struct Case {
    const char* name;
    const char* config;
    const char* error;
  };
  const Case cases[] = {
      {.name = "client as gossip target",
       .config = "{mode: 'router', scouting: {gossip: {target: ['router', 'client']}}}",
       .error = "\"client\" is not allowed as gossip target"},
      {.name = "duplicate transport weight",
       .config = "{mode: 'router', routing: {router: {linkstate: {transport_weights: [{dst_qid: 'aa', weight: 2}, "
                 "{dst_qid: 'aa', weight: 3}]}}}}",
       .error = "duplicate qid value for transport weight"},
  };
  auto node = router_node("a1");
  ASSERT_TRUE(node);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = config::Config::from_json5(c.config);
    ASSERT_TRUE(config) << config.error();
    testing::FakeRuntimeOptions runtime_options;
    runtime_options.qid = node->qid();
    runtime_options.config = *config;
    auto runtime = std::make_shared<testing::FakeRuntimeHandle>(std::move(runtime_options));
    router::Hat hat(kNorth);
    // Before init: no links, and a configuration change is accepted and changes nothing.
    EXPECT_TRUE(hat.links_info().empty());
    with_context(*node, nullptr, [&](Tables& t, DispatchContext&) {
      EXPECT_TRUE(hat.update_from_config(t.data, node->runtime()));
      EXPECT_EQ(hat.network(), nullptr);
      auto result = hat.init(t.data, runtime);
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find(c.error), std::string::npos) << result.error().message();
      EXPECT_EQ(hat.network(), nullptr);
    });
  }
}

TEST(RouterHat, BaseOperationsEdgeCases) {
  Pair pair;
  ASSERT_TRUE(pair.connected());
  auto& [a, b, ab] = pair;
  log::CaptureSink capture;
  TestNode::Session session = a->session();
  with_context(*a, (*ab)->face_a().state, [&](Tables& t, DispatchContext& ctx) {
    router::Hat& hat = router_of(t);
    const FaceState& to_b = *(*ab)->face_a().state;
    EXPECT_EQ(hat.mode(), WhatAmI::Router);
    EXPECT_TRUE(hat.owns(to_b));
    EXPECT_FALSE(hat.owns(*session.face->state));

    // Routing contexts: another region's face and an unknown context give 0; only the unknown
    // context is logged.
    EXPECT_EQ(hat.map_routing_context(t.data, *session.face->state, 1), 0u);
    EXPECT_FALSE(logged(capture, "qurel::net::routing::hat::router", "Cannot find"));
    EXPECT_EQ(hat.map_routing_context(t.data, to_b, 77), 0u);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::router", "Cannot find local psid for context 77 on link"));
    // b's own index in b's graph (0) is b's node here.
    const auto b_index = hat.network()->get_idx(b->qid());
    ASSERT_TRUE(b_index);
    EXPECT_EQ(hat.map_routing_context(t.data, to_b, 0), *b_index);
    EXPECT_EQ(hat.get_router(to_b, 0), b->qid());
    EXPECT_EQ(hat.get_router(to_b, 500), std::nullopt);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::router",
                       "Received router declaration with unknown routing context id 500"));
    EXPECT_EQ(hat.new_remote((*ab)->face_a().state, 500), std::nullopt);

    // Gateways: a North router is no gateway; a node unknown to the graph has no answer.
    EXPECT_EQ(hat.gateways_of(t.data, QurelIdProto::from_str("ee").value()), std::nullopt);
    EXPECT_EQ(hat.gateways_of(t.data, b->qid()), std::vector<QurelIdProto>{});
    EXPECT_EQ(hat.gateways(t.data), std::vector<QurelIdProto>{});
    EXPECT_FALSE(hat.network()->graph()[0].is_gateway);

    // Successors: an unknown node has none; a has one toward b, b itself.
    EXPECT_EQ(hat.route_successor(a->qid(), QurelIdProto::from_str("ee").value()), std::nullopt);
    EXPECT_EQ(hat.route_successor(a->qid(), b->qid()), b->qid());
    EXPECT_EQ(hat.links_info().size(), 1u);

    auto local = hat.new_local_face(ctx, a->tables());
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message(), "Local sessions should not be bound to router hats");

    // The largest stamp stays.
    t.data.hats.get(kNorth)->version = UINT64_MAX;
    t.data.routes_version = UINT64_MAX;
    hat.disable_all_routes(t.data);
    EXPECT_EQ(t.data.hats.get(kNorth)->version, UINT64_MAX);
    EXPECT_EQ(t.data.routes_version, UINT64_MAX);

    // A South router region's own node is a gateway.
    router::Hat south(Region::south(0, WhatAmI::Router));
    ASSERT_TRUE(south.init(t.data, a->runtime()));
    EXPECT_TRUE(south.network()->graph()[0].is_gateway);
    EXPECT_EQ(south.gateways(t.data), std::vector<QurelIdProto>{a->qid()});
  });
}

TEST(RouterHat, LinkedRoutersHoldEachOtherInTheirGraphs) {
  Pair pair;
  ASSERT_TRUE(pair.connected());
  auto& [a, b, ab] = pair;
  for (TestNode* node : {a.get(), b.get()}) {
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    router::Hat& hat = router_of(const_cast<Tables&>(*t));
    const auto& graph = hat.network()->graph();
    ASSERT_EQ(graph.node_count(), 2u);
    EXPECT_TRUE(graph.edge(0, 1).has_value());
    EXPECT_TRUE((*(*ab)->face_a().state).hats.get(kNorth) != nullptr);
    const std::string dot = hat.info();
    EXPECT_NE(dot.find(fmt::format("{}", a->qid())), std::string::npos) << dot;
    EXPECT_NE(dot.find(fmt::format("{}", b->qid())), std::string::npos) << dot;
    EXPECT_NE(dot.find("--"), std::string::npos) << dot;
  }
}

// The face toward a neighbour router while a reconnection overlaps: the older face serves until
// it closes, then the newer one takes over; once both are gone there is none.
TEST(RouterHat, TheFaceTowardARouterFollowsItsFaces) {
  Pair pair;
  ASSERT_TRUE(pair.connected());
  auto& [a, b, ab] = pair;
  auto again = testing::link(*a, *b);
  ASSERT_TRUE(again);
  const std::shared_ptr<FaceState> first = (*ab)->face_a().state;
  const std::shared_ptr<FaceState> second = (*again)->face_a().state;
  const auto toward_b = [&](Tables& t) { return router_of(t).face_toward(t.data, b->qid()); };
  {
    auto t = a->tables()->tables.write(kTablesLockPoisoned);
    EXPECT_EQ(toward_b(*t), first);
    EXPECT_EQ(router_of(*t).face_toward(t->data, a->qid()), nullptr);
  }
  (*ab).reset();
  EXPECT_TRUE(eventually(*a, [&](Tables& t) { return toward_b(t) == second; }));
  (*again).reset();
  EXPECT_TRUE(eventually(*a, [&](Tables& t) { return toward_b(t) == nullptr; }));
}

// A router that reconnects while its old transport is still open: the lists it sends on the new
// transport are learnt on the new link, and when the old face closes it lets go of its own link
// only, so the router keeps its place in the graph and what it declares afterwards is learnt
// and routed over the new face.
TEST(RouterHat, ARouterThatReconnectsKeepsItsLinkWhenTheOldFaceCloses) {
  Pair pair;
  ASSERT_TRUE(pair.connected());
  auto& [a, b, ab] = pair;
  TestNode::Session sa = a->session();
  TestNode::Session sb = b->session();
  auto again = testing::link(*a, *b);
  ASSERT_TRUE(again);
  const std::shared_ptr<FaceState> second = (*again)->face_a().state;
  // The link of `face` in a's graph, when it has one.
  const auto link_of = [&](Tables& t, const FaceState& face) -> const net_protocol::network::Link* {
    const std::optional<std::size_t> id = router_of(t).face_hat(face).link_id;
    const auto& links = router_of(t).network()->links();
    const auto found = id ? links.find(*id) : links.end();
    return found == links.end() ? nullptr : &found->second;
  };
  ASSERT_TRUE(eventually(*a, [&](Tables& t) {
    const net_protocol::network::Link* link = link_of(t, *second);
    return router_of(t).network()->links().size() == 2 && link != nullptr && !link->mappings.empty();
  }));
  const FaceId first = (*ab)->face_a().state->id;
  (*ab).reset();
  ASSERT_TRUE(eventually(*a, [&](Tables& t) {
    return !t.data.faces.contains(first) && router_of(t).network()->links().size() == 1;
  }));
  {
    auto t = a->tables()->tables.write(kTablesLockPoisoned);
    const net_protocol::Network& net = *router_of(*t).network();
    const std::optional<net_protocol::NodeIndex> at_b = net.get_idx(b->qid());
    ASSERT_TRUE(at_b);
    EXPECT_TRUE(net.graph().edge(net.own_index(), *at_b).has_value());
    EXPECT_NE(link_of(*t, *second), nullptr);
  }
  declare(*sb.face, message::DeclareSubscriber{1, key("r/x")});
  std::shared_ptr<Resource> at_a = resource(*a, "r/x");
  ASSERT_TRUE(eventually(*a, [&](Tables& t) { return holds(holders(t, at_a).subs, b->qid()); }));
  // A routes along its own tree, recomputed after the old face closed: until then its put has
  // no way to B.
  ASSERT_TRUE(eventually(*a, [&](Tables& t) { return own_routes_lead_to(t, *sa.face->state, "r/x", {}, second); }))
      << "A never led its data on r/x to B over the new face";
  message::Push put = put_on("r/x");
  sa.face->send_push(put, protocol::Reliability::Reliable);
  ASSERT_TRUE(eventually(*b, [&](Tables&) { return pushes(*sb.primitives).size() == 1; }));
  (*again).reset();
}

TEST(RouterHat, InterestOperationsHaveFixedAnswers) {
  auto a = router_node("a1");
  auto b = router_node("b2");
  ASSERT_TRUE(a && b);
  auto ab = testing::link(*a, *b);
  ASSERT_TRUE(ab) << ab.error();
  with_context(*a, (*ab)->face_a().state, [&](Tables& t, DispatchContext& ctx) {
    router::Hat& hat = router_of(t);
    std::shared_ptr<Resource> res = Resource::make_resource(t, t.data.root_res, "a/b");
    const message::Interest current =
        hat::test::interest_of(3, message::InterestMode::CurrentFuture, message::InterestOptions::all(), "a/b");
    EXPECT_EQ(hat.route_interest(ctx, current, res, Remote((*ab)->face_a().state)),
              RouteInterestResult::ResolvedCurrentInterest);
    hat.register_interest(ctx, current, res);
    EXPECT_EQ(hat.unregister_interest(ctx, current), std::nullopt);
    EXPECT_TRUE(hat.remote_interests(t.data).empty());
    EXPECT_EQ(hat.route_declare_final(ctx, 3), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<RouteCurrentDeclareResult::Noop>(hat.route_current_token(ctx, 3, res).value));
    EXPECT_TRUE(ctx.sink.empty());
  });
  TestNode::settle();
  // Nothing reached b but the link states.
  EXPECT_TRUE(std::ranges::none_of((*ab)->transport_a()->scheduled(), [](const message::NetworkMessage& m) {
    return std::holds_alternative<message::Interest>(m.body);
  }));
}

// ---------------------------------------------------------------------------------------------
// Sourced declarations and the tree computation

// Three routers in a line, r1 – r2 – r3, linked after r1's session declared.
struct Line {
  std::unique_ptr<TestNode> r1 = router_node("a1");
  std::unique_ptr<TestNode> r2 = router_node("b2");
  std::unique_ptr<TestNode> r3 = router_node("c3");
  std::unique_ptr<testing::InProcessLink> l12;
  std::unique_ptr<testing::InProcessLink> l23;

  bool connect() {
    auto a = testing::link(*r1, *r2);
    auto b = testing::link(*r2, *r3);
    if (!a || !b) return false;
    l12 = std::move(*a);
    l23 = std::move(*b);
    return converged({r1.get(), r2.get(), r3.get()}, 3);
  }
  ~Line() {
    l23.reset();
    l12.reset();
  }
};

TEST(RouterSourced, DeclarationsTravelAlongTheSourceTreeAndLeaveWithTheirRouter) {
  Line line;
  TestNode::Session s1 = line.r1->session();
  // Declared before any tree exists: the first computation sends them.
  declare(*s1.face, message::DeclareSubscriber{1, key("a/b")});
  declare(*s1.face, message::DeclareQueryable{2, key("a/b"), QueryableInfoType{.complete = true, .distance = 0}});
  declare(*s1.face, message::DeclareToken{3, key("a/b")});
  ASSERT_TRUE(line.connect());
  std::shared_ptr<Resource> at3 = resource(*line.r3, "a/b");
  ASSERT_TRUE(eventually(*line.r3, [&](Tables& t) {
    const Holders h = holders(t, at3);
    return holds(h.subs, line.r1->qid()) && holds(h.qabls, line.r1->qid()) && holds(h.tokens, line.r1->qid());
  }));
  {
    auto t = line.r3->tables()->tables.write(kTablesLockPoisoned);
    router::Hat& hat = router_of(*t);
    EXPECT_TRUE(hat.remote_subscribers_of(t->data, at3));
    EXPECT_EQ(hat.remote_queryables_of(t->data, at3), (QueryableInfoType{.complete = true, .distance = 0}));
    EXPECT_TRUE(hat.remote_tokens_of(t->data, at3));
    const auto sources = hat.sourced_subscribers(t->data);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources.begin()->second.routers, std::vector<QurelIdProto>{line.r1->qid()});
    EXPECT_TRUE(hat.sourced_publishers(t->data).empty());
  }
  // Never sent back: r1 holds only its own declaration.
  std::shared_ptr<Resource> at1 = resource(*line.r1, "a/b");
  {
    auto t = line.r1->tables()->tables.write(kTablesLockPoisoned);
    EXPECT_EQ(holders(*t, at1).subs, std::vector<QurelIdProto>{line.r1->qid()});
    EXPECT_FALSE(router_of(*t).remote_subscribers_of(t->data, at1));
    const auto sources = router_of(*t).sourced_tokens(t->data);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_TRUE(sources.begin()->second.routers.empty());
  }

  // Undeclared by the session: withdrawn along the same tree.
  message::Declare undeclare = hat::test::declare_of(message::UndeclareSubscriber{1, key("a/b")});
  s1.face->send_declare(undeclare);
  ASSERT_TRUE(eventually(*line.r3, [&](Tables& t) { return !holds(holders(t, at3).subs, line.r1->qid()); }));

  // r1's link closes: r3 learns from r2's link state that r1 is gone and withdraws its
  // queryable and token as well as its subscribers.
  line.l12.reset();
  ASSERT_TRUE(eventually(*line.r3, [&](Tables& t) {
    const Holders h = holders(t, at3);
    return h.qabls.empty() && h.tokens.empty() && !router_of(t).remote_tokens_of(t.data, at3);
  }));
}

TEST(RouterSourced, HelpersLogWhatTheyCannotServe) {
  Line line;
  ASSERT_TRUE(line.connect());
  log::set_filter("info,qurel::net::routing::hat::router=trace");
  log::CaptureSink capture;
  with_context(*line.r2, nullptr, [&](Tables& t, DispatchContext& ctx) {
    router::Hat& hat = router_of(t);
    std::shared_ptr<Resource> res = Resource::make_resource(t, t.data.root_res, "k/x");
    const std::shared_ptr<FaceState> to_r1 = line.l12->face_b().state;
    // r2's own tree has r1 and r3 as children: from r1's face, r1 is skipped with its line.
    hat.propagate_sourced_token(t.data, res, to_r1, t.data.qid, ctx.sink);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::router::token", "Will not propagate token to child face"));
    // An unknown source.
    hat.propagate_sourced_subscriber(t.data, res, nullptr, QurelIdProto::from_str("ee").value(), ctx.sink);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::router::pubsub",
                       fmt::format("Error propagating sub k/x: cannot get index of {}!",
                                   QurelIdProto::from_str("ee").value())));
    // A child that is no node: the token path says so once, the subscriber path is silent.
    hat.send_sourced_token_to_net_children(t.data, {99}, res, nullptr, 0, ctx.sink);
    hat.send_sourced_subscriber_to_net_children(t.data, {99}, res, nullptr, 0, ctx.sink);
    const auto lines = capture.lines();
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [](const log::CapturedLine& l) {
                                      return l.text.find("Network graph doesn't contain destination node") !=
                                             std::string::npos;
                                    }),
              1);
  });
  log::reload_filter_from_env();
}

TEST(RouterSourced, UnregisteringANodeStripsEveryRouterItDetachedForAllKinds) {
  // r1 – r2 – r3 – r4, seen from r1: losing r2 detaches r3 and r4 too.
  Line line;
  auto r4 = router_node("d4");
  ASSERT_TRUE(r4);
  TestNode::Session s2 = line.r2->session();
  TestNode::Session s3 = line.r3->session();
  TestNode::Session s4 = r4->session();
  for (TestNode::Session* s : {&s2, &s3, &s4}) {
    declare(*s->face, message::DeclareSubscriber{1, key("a/b")});
    declare(*s->face, message::DeclareQueryable{2, key("a/b"), QueryableInfoType{.complete = false, .distance = 0}});
    declare(*s->face, message::DeclareToken{3, key("a/b")});
  }
  declare(*s4.face, message::DeclareSubscriber{4, key("only/four")});
  ASSERT_TRUE(line.connect());
  auto l34 = testing::link(*line.r3, *r4);
  ASSERT_TRUE(l34);
  std::shared_ptr<Resource> ab = resource(*line.r1, "a/b");
  std::shared_ptr<Resource> four = resource(*line.r1, "only/four");
  ASSERT_TRUE(eventually(*line.r1, [&](Tables& t) {
    return holders(t, ab).subs.size() == 3 && holders(t, ab).qabls.size() == 3 && holders(t, ab).tokens.size() == 3 &&
           holders(t, four).subs.size() == 1;
  }));
  with_context(*line.r1, nullptr, [&](Tables& t, DispatchContext&) {
    router::Hat& hat = router_of(t);
    const ResourceSet subs = hat.unregister_node_subscribers(line.r2->qid());
    EXPECT_EQ(subs, (ResourceSet{ab, four}));
    EXPECT_TRUE(holders(t, ab).subs.empty());
    EXPECT_TRUE(hat.sub_resources().empty());
    // The link is already gone: the later kinds still strip the same three routers.
    EXPECT_EQ(hat.unregister_node_queryables(line.r2->qid()), (ResourceSet{ab}));
    EXPECT_EQ(hat.unregister_node_tokens(line.r2->qid()), (ResourceSet{ab}));
    EXPECT_TRUE(holders(t, ab).qabls.empty());
    EXPECT_TRUE(holders(t, ab).tokens.empty());
    // A second run changes nothing.
    EXPECT_TRUE(hat.unregister_node_subscribers(line.r2->qid()).empty());
    EXPECT_TRUE(hat.unregister_node_tokens(line.r2->qid()).empty());
  });
  l34->reset();
}

TEST(RouterTrees, RequestsDuringTheWaitMergeAndEveryComputationInvalidatesRoutes) {
  Pair pair;
  ASSERT_TRUE(pair.connected());
  auto& [a, b, ab] = pair;
  std::uint64_t version = 0;
  log::set_filter("info,qurel::net::routing::hat::router=trace");
  log::CaptureSink capture;
  {
    auto t = a->tables()->tables.write(kTablesLockPoisoned);
    version = t->data.hats.get(kNorth)->version;
    // Under the write lock the worker cannot finish a computation: at most one request is
    // taken and one waits; every other is dropped.
    for (int i = 0; i < 10; ++i) router_of(*t).compute_trees_async(a->tables());
  }
  const auto count = [&](std::string_view text) {
    const auto lines = capture.lines();
    return std::ranges::count_if(lines, [&](const log::CapturedLine& l) { return l.text.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("Schedule trees computation"), 10);
  EXPECT_GE(count("Failed to schedule routing tree computation err=Full"), 8);
  // A computation that changes no tree sends nothing and still invalidates the routes.
  ASSERT_TRUE(eventually(*a, [&](Tables& t) { return t.data.hats.get(kNorth)->version > version; }));
  EXPECT_LE(count("Compute trees"), 2);
  log::reload_filter_from_env();
}

// ---------------------------------------------------------------------------------------------
// Routes

TEST(RouterRoutes, DataFromAnyRouterReachesTheSubscriberOnce) {
  Line line;
  TestNode::Session s1 = line.r1->session();
  TestNode::Session s3 = line.r3->session();
  declare(*s3.face, message::DeclareSubscriber{1, key("a/b")});
  ASSERT_TRUE(line.connect());
  std::shared_ptr<Resource> at1 = resource(*line.r1, "a/b");
  ASSERT_TRUE(eventually(*line.r1, [&](Tables& t) { return holds(holders(t, at1).subs, line.r3->qid()); }));
  message::Push put = put_on("a/b");
  s1.face->send_push(put, protocol::Reliability::Reliable);
  ASSERT_TRUE(eventually(*line.r3, [&](Tables&) { return pushes(*s3.primitives).size() == 1; }));
  TestNode::settle();
  EXPECT_EQ(pushes(*s3.primitives).size(), 1u);
  EXPECT_TRUE(pushes(*s1.primitives).empty());
}

// A router following another router's tree may find that the next hop toward a holder is the
// face the message came on (the sender's view of the trees differs): the route computation
// names that face, and the dispatch drops it, so nothing returns to where it came from.
// r1 sends r2, raw, a put and a query on r1's own subscriber and queryable as if they followed
// r3's tree; in r3's tree r2's child toward r1 is r1.
TEST(RouterRoutes, NothingReturnsToTheFaceItCameOn) {
  Line line;
  TestNode::Session s1 = line.r1->session();
  declare(*s1.face, message::DeclareSubscriber{1, key("a/b")});
  declare(*s1.face, message::DeclareQueryable{2, key("a/b"), QueryableInfoType{.complete = true, .distance = 0}});
  ASSERT_TRUE(line.connect());
  std::shared_ptr<Resource> at2 = resource(*line.r2, "a/b");
  ASSERT_TRUE(eventually(*line.r2, [&](Tables& t) {
    return holds(holders(t, at2).subs, line.r1->qid()) && holds(holders(t, at2).qabls, line.r1->qid());
  }));
  routing::NodeId r3_at_r1 = 0;
  {
    auto t = line.r1->tables()->tables.write(kTablesLockPoisoned);
    r3_at_r1 = static_cast<routing::NodeId>(*router_of(*t).network()->get_idx(line.r3->qid()));
  }
  const std::shared_ptr<FaceState> r2_to_r1 = line.l12->face_b().state;
  {
    // The routes r2 computes along r3's tree lead back through r1's face.
    auto t = line.r2->tables()->tables.write(kTablesLockPoisoned);
    router::Hat& hat = router_of(*t);
    const routing::NodeId r3_at_r2 = hat.map_routing_context(t->data, *r2_to_r1, r3_at_r1);
    ASSERT_EQ(r3_at_r2, *hat.network()->get_idx(line.r3->qid()));
    RoutingExpr data_expr(at2, "");
    const SharedDataRoute data = hat.compute_data_route(t->data, kNorth, data_expr, r3_at_r2);
    ASSERT_EQ(data->size(), 1u);
    EXPECT_EQ(data->front().dst_face, r2_to_r1);
    RoutingExpr query_expr(at2, "");
    const SharedQueryRoute query = hat.compute_query_route(t->data, kNorth, query_expr, r3_at_r2);
    ASSERT_EQ(query->size(), 1u);
    EXPECT_EQ(query->front().dir.dst_face, r2_to_r1);
  }
  const std::shared_ptr<FaceState> r1_to_r2 = line.l12->face_a().state;
  message::Push put = put_on("a/b");
  put.ext_nodeid = message::NodeIdType{r3_at_r1};
  r1_to_r2->primitives->send_push(put, protocol::Reliability::Reliable);
  message::Request query = hat::test::request_of(7, "a/b");
  query.ext_nodeid = message::NodeIdType{r3_at_r1};
  r1_to_r2->primitives->send_request(query);
  TestNode::settle();
  EXPECT_TRUE(pushes(*s1.primitives).empty());
  EXPECT_TRUE(hat::test::sent_as<message::Request>(*s1.primitives).empty());
}

TEST(RouterRoutes, RoutesFollowTheTreesNearestFirst) {
  // r1 – r2 – r3 – r4: queryables and subscribers at r2 and r3 are both behind r1's face to r2.
  Line line;
  auto r4 = router_node("d4");
  ASSERT_TRUE(r4);
  TestNode::Session s2 = line.r2->session();
  TestNode::Session s3 = line.r3->session();
  declare(*s3.face, message::DeclareQueryable{1, key("a/**"), QueryableInfoType{.complete = true, .distance = 0}});
  declare(*s2.face, message::DeclareQueryable{1, key("a/b"), QueryableInfoType{.complete = true, .distance = 0}});
  declare(*s2.face, message::DeclareSubscriber{2, key("a/b")});
  declare(*s3.face, message::DeclareSubscriber{2, key("a/b")});
  ASSERT_TRUE(line.connect());
  auto l34 = testing::link(*line.r3, *r4);
  ASSERT_TRUE(l34);
  ASSERT_TRUE(converged({line.r1.get(), r4.get()}, 4));
  std::shared_ptr<Resource> ab = resource(*line.r1, "a/b");
  std::shared_ptr<Resource> all = resource(*line.r1, "a/**");
  ASSERT_TRUE(eventually(*line.r1, [&](Tables& t) {
    return holders(t, ab).qabls.size() == 1 && holders(t, all).qabls.size() == 1 && holders(t, ab).subs.size() == 2;
  }));
  std::optional t(line.r1->tables()->tables.read(kTablesLockPoisoned));
  Tables& tables = const_cast<Tables&>(**t);
  router::Hat& hat = router_of(tables);
  const FaceId to_r2 = line.l12->face_a().state->id;
  {
    // From a session (another region): along r1's own tree; both targets on the face to r2,
    // nearest first; a/** covers a/b, a/b does not cover a/**.
    RoutingExpr expr(tables.data.root_res, "a/b");
    SharedQueryRoute route = hat.compute_query_route(tables.data, Region::local(), expr, 0);
    ASSERT_EQ(route->size(), 2u);
    EXPECT_EQ((*route)[0].dir.dst_face->id, to_r2);
    EXPECT_EQ((*route)[1].dir.dst_face->id, to_r2);
    // Distances are path costs in the graph from r1.
    const auto cost = [&](const TestNode& to) {
      return static_cast<std::uint16_t>(hat.network()->distances()[*hat.network()->get_idx(to.qid())]);
    };
    EXPECT_LT(cost(*line.r2), cost(*line.r3));
    EXPECT_EQ((*route)[0].info, (QueryableInfoType{.complete = true, .distance = cost(*line.r2)}));
    EXPECT_EQ((*route)[1].info, (QueryableInfoType{.complete = true, .distance = cost(*line.r3)}));
    RoutingExpr wide(tables.data.root_res, "a/**");
    SharedQueryRoute wide_route = hat.compute_query_route(tables.data, Region::local(), wide, 0);
    ASSERT_EQ(wide_route->size(), 2u);
    EXPECT_FALSE((*wide_route)[0].info->complete);
    EXPECT_TRUE((*wide_route)[1].info->complete);
    // Two subscribing routers behind one neighbour: one entry, along r1's tree (index 0).
    RoutingExpr data(tables.data.root_res, "a/b");
    SharedDataRoute data_route = hat.compute_data_route(tables.data, Region::local(), data, 0);
    ASSERT_EQ(data_route->size(), 1u);
    EXPECT_EQ((*data_route)[0].dst_face->id, to_r2);
    EXPECT_EQ((*data_route)[0].node_id, 0u);
  }
  {
    // Along r4's tree, entering from the router face: every direction carries r4's index.
    const auto r4_index = hat.network()->get_idx(r4->qid());
    ASSERT_TRUE(r4_index);
    RoutingExpr data(tables.data.root_res, "a/b");
    const SharedDataRoute along_r4 = hat.compute_data_route(tables.data, kNorth, data, static_cast<NodeId>(*r4_index));
    for (const Direction& dir : *along_r4) {
      EXPECT_EQ(dir.node_id, *r4_index);
    }
    // A tree index beyond the computed trees gives nothing.
    RoutingExpr far(tables.data.root_res, "a/b");
    EXPECT_TRUE(hat.compute_data_route(tables.data, kNorth, far, 999)->empty());
    // A key that is not one: the one shared empty query route.
    RoutingExpr bad1(tables.data.root_res, "a//b");
    RoutingExpr bad2(tables.data.root_res, "a//b");
    EXPECT_EQ(hat.compute_query_route(tables.data, kNorth, bad1, 0), hat.compute_query_route(tables.data, kNorth, bad2, 0));
    EXPECT_TRUE(hat.compute_query_route(tables.data, kNorth, bad1, 0)->empty());
  }
  t.reset();
  l34->reset();
}

// Router k's id (k >= 1) in the link states the tests make up: two bytes, never a node's own.
QurelIdProto router_qid(std::size_t k) {
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(k & 0xFF), static_cast<std::uint8_t>((k >> 8) + 1)};
  return *QurelIdProto::try_from(bytes);
}

struct Edge {
  std::size_t a;
  std::size_t b;
  std::uint16_t weight;
};

// A neighbour's link state of routers 0 (the node `own`) to n - 1 (router_qid) joined by `edges`.
// The node's own entry is newer than its own state, so that its links are the list's.
net_protocol::LinkStateList link_states_of(const QurelIdProto& own, std::size_t n, const std::vector<Edge>& edges) {
  net_protocol::LinkStateList list;
  list.link_states.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    net_protocol::LinkState& state = list.link_states[k];
    state.psid = k;
    state.sn = k == 0 ? 1000 : 5;
    state.qid = k == 0 ? own : router_qid(k);
    state.whatami = WhatAmI::Router;
    state.link_weights.emplace();
  }
  for (const Edge& e : edges) {
    for (auto [from, to] : {std::pair{e.a, e.b}, std::pair{e.b, e.a}}) {
      list.link_states[from].links.push_back(to);
      list.link_states[from].link_weights->push_back(e.weight);
    }
  }
  return list;
}

// The scripted face of neighbour router k (router_qid) on `node`'s North region.
std::unique_ptr<testing::ScriptedFace> router_face(TestNode& node, std::size_t k) {
  auto face = testing::ScriptedFace::open(
      node, {.region = kNorth, .bound = protocol::Bound::North, .whatami = WhatAmI::Router, .qid = router_qid(k)});
  EXPECT_TRUE(face) << (face ? "" : face.error().message());
  return face ? std::move(*face) : nullptr;
}

// New faces of neighbour routers, and a list one of them sends, make lists for every
// neighbour; they leave once the tables lock is released.
TEST(RouterHat, LinkStateListsArePushedWithTheTablesLockReleased) {
  auto node = router_node("a1");
  ASSERT_TRUE(node);
  hat::testing_support::PushesUnderLock probe(*node);
  auto open = [&](std::size_t k) {
    auto face = testing::ScriptedFace::open(*node, {.region = kNorth,
                                                    .bound = protocol::Bound::North,
                                                    .whatami = WhatAmI::Router,
                                                    .qid = router_qid(k),
                                                    .deliver = std::ref(probe)});
    EXPECT_TRUE(face) << (face ? "" : face.error().message());
    return face ? std::move(*face) : nullptr;
  };
  auto first = open(1);
  auto second = open(2);
  ASSERT_TRUE(first && second);
  // Each names its link to the node (the node's own entry, sn 1, is older than its own
  // state); then the second tells of router 3 behind it: news for the first.
  using Entry = std::tuple<std::uint64_t, QurelIdProto, std::vector<std::uint64_t>>;
  auto list_of = [&](std::initializer_list<Entry> entries) {
    net_protocol::LinkStateList list;
    for (const auto& [psid, qid, links] : entries) {
      list.link_states.push_back({.psid = psid, .sn = qid == node->qid() ? 1u : 5u, .qid = qid,
                                  .whatami = WhatAmI::Router, .locators = std::nullopt, .links = links,
                                  .link_weights = std::nullopt, .is_gateway = false});
    }
    return net_protocol::link_state_msg(list);
  };
  auto from_first = list_of({Entry{0, router_qid(1), {1}}, Entry{1, node->qid(), {}}});
  ASSERT_TRUE(from_first);
  EXPECT_TRUE(first->inject(std::move(from_first->body)));
  auto msg = list_of({Entry{0, router_qid(2), {1, 2}}, Entry{1, node->qid(), {}}, Entry{2, router_qid(3), {0}}});
  ASSERT_TRUE(msg);
  const int before = probe.pushes();
  EXPECT_TRUE(second->inject(std::move(msg->body)));
  EXPECT_GT(probe.pushes(), before) << "the news was passed on";
  const int passed_on = probe.pushes();
  second->face().send_close();
  EXPECT_GT(probe.pushes(), passed_on) << "the first hears that the second left";
  // The first at its face; the first and the second at the second's; what was passed on; the
  // first at the second's close.
  EXPECT_GE(probe.pushes(), 5);
  EXPECT_EQ(probe.under_lock(), 0) << "of " << probe.pushes() << " lists";
}

// Sourced declarations leave once the tables lock is released: those the tree computation
// re-sends to a tree's new child (from the worker) and those a declaration propagates.
TEST(RouterHat, SourcedDeclarationsArePushedWithTheTablesLockReleased) {
  auto node = router_node("a1");
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  // Declared before any tree exists: the first computation sends it.
  declare(*session.face, message::DeclareSubscriber{1, key("s/1")});
  hat::testing_support::PushesUnderLock probe(*node, [](const message::NetworkMessage& msg) {
    const auto* decl = std::get_if<message::Declare>(&msg.body);
    return decl != nullptr && std::holds_alternative<message::DeclareSubscriber>(decl->body);
  });
  auto neighbour = testing::ScriptedFace::open(*node, {.region = kNorth,
                                                       .bound = protocol::Bound::North,
                                                       .whatami = WhatAmI::Router,
                                                       .qid = router_qid(1),
                                                       .deliver = std::ref(probe)});
  ASSERT_TRUE(neighbour) << neighbour.error();
  net_protocol::LinkStateList list;
  list.link_states.push_back({.psid = 0, .sn = 5, .qid = router_qid(1), .whatami = WhatAmI::Router,
                              .locators = std::nullopt, .links = {1}, .link_weights = std::nullopt,
                              .is_gateway = false});
  list.link_states.push_back({.psid = 1, .sn = 1, .qid = node->qid(), .whatami = WhatAmI::Router,
                              .locators = std::nullopt, .links = {}, .link_weights = std::nullopt,
                              .is_gateway = false});
  auto msg = net_protocol::link_state_msg(list);
  ASSERT_TRUE(msg);
  EXPECT_TRUE((*neighbour)->inject(std::move(msg->body)));
  ASSERT_TRUE(eventually(*node, [&](Tables&) { return probe.pushes() >= 1; })) << "the tree computation re-sent s/1";
  declare(*session.face, message::DeclareSubscriber{2, key("s/2")});
  EXPECT_EQ(probe.pushes(), 2) << "s/2 propagated along the node's own tree";
  EXPECT_EQ(probe.under_lock(), 0) << "of " << probe.pushes() << " declarations";
}

// A router node whose one neighbour (router 1, a scripted face) tells it of routers 2, 3 and 4
// behind it, each at its own distance: 1 – 2 weighs 100, 1 – 4 200, 1 – 3 300 (so 2 is nearer
// than 4, and 4 nearer than 3).
struct StarBehindANeighbour {
  StarBehindANeighbour() {
    node = router_node("a1");
    if (!node) return;
    neighbour = router_face(*node, 1);
    if (!neighbour) return;
    auto msg = net_protocol::link_state_msg(
        link_states_of(node->qid(), 5, {{0, 1, 100}, {1, 2, 100}, {1, 4, 200}, {1, 3, 300}}));
    EXPECT_TRUE(msg);
    ready = msg && neighbour->inject(std::move(msg->body)) && converged({node.get()}, 5);
  }
  ~StarBehindANeighbour() {
    neighbour.reset();
    node.reset();
  }

  // Router k, by its number on the neighbour's link, serves a queryable on each of `exprs`.
  void serve(std::size_t k, const std::vector<std::string>& exprs) {
    std::vector<std::shared_ptr<Resource>> resources;
    for (const std::string& expr : exprs) resources.push_back(resource(*node, expr));
    with_context(*node, neighbour->state(), [&](Tables& t, DispatchContext& ctx) {
      for (const std::shared_ptr<Resource>& res : resources) {
        router_of(t).register_queryable(ctx, 1, res, static_cast<NodeId>(k),
                                        QueryableInfoType{.complete = true, .distance = 0});
      }
    });
  }

  std::unique_ptr<TestNode> node;
  std::unique_ptr<testing::ScriptedFace> neighbour;
  // The node learnt the list and computed its trees.
  bool ready = false;
};

// Holders met in every order the resources give: the route still lists every target once per
// holder and resource, nearest first, each with the graph's distance to its router and complete
// only where the resource covers the query.
TEST(RouterRoutes, QueryTargetsComeNearestFirstWhateverOrderTheHoldersAreMet) {
  StarBehindANeighbour star;
  ASSERT_TRUE(star.ready);
  std::vector<std::string> each;
  for (int i = 0; i < 6; ++i) each.push_back(fmt::format("q/{}", i));
  for (std::size_t k : {3, 1, 4, 2}) star.serve(k, each);
  star.serve(4, {"q/**"});
  star.serve(3, {"p/0"});  // does not match the query
  auto t = star.node->tables()->tables.read(kTablesLockPoisoned);
  Tables& tables = const_cast<Tables&>(*t);
  router::Hat& hat = router_of(tables);
  const net_protocol::Network& net = *hat.network();
  const auto distance_of = [&](std::size_t k) {
    return static_cast<std::uint16_t>(net.distances()[*net.get_idx(router_qid(k))]);
  };
  ASSERT_LT(distance_of(1), distance_of(2));
  ASSERT_LT(distance_of(2), distance_of(4));
  ASSERT_LT(distance_of(4), distance_of(3));
  RoutingExpr expr(tables.data.root_res, "q/**");
  const SharedQueryRoute route = hat.compute_query_route(tables.data, Region::local(), expr, 0);
  std::vector<std::pair<std::uint16_t, bool>> got;
  for (const QueryTargetQabl& target : *route) {
    EXPECT_EQ(target.dir.dst_face, star.neighbour->state());
    EXPECT_EQ(target.dir.node_id, 0u);
    EXPECT_EQ(target.region, kNorth);
    ASSERT_TRUE(target.info);
    got.emplace_back(target.info->distance, target.info->complete);
  }
  EXPECT_TRUE(std::ranges::is_sorted(got, {}, [](const auto& g) { return g.first; }));
  std::vector<std::pair<std::uint16_t, bool>> want;
  for (std::size_t k : {1, 2, 4, 3}) want.insert(want.end(), 6, {distance_of(k), false});
  want.emplace_back(distance_of(4), true);
  std::ranges::sort(got);
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
}

// The next hops of one computation: found for every router the tree reaches, none for this node
// or a router the graph does not hold, and still found once the table of routers met is full.
TEST(RouterRoutes, TreeHopsAnswerEveryRouterAlsoOnceTheirTableIsFull) {
  StarBehindANeighbour star;
  ASSERT_TRUE(star.ready);
  auto t = star.node->tables()->tables.read(kTablesLockPoisoned);
  Tables& tables = const_cast<Tables&>(*t);
  router::Hat& hat = router_of(tables);
  const net_protocol::Network& net = *hat.network();
  router::HopFaces hops(hat, net, tables.data);
  router::TreeHops tree(net, hops, net.own_index());
  const auto check = [&](std::size_t k) {
    SCOPED_TRACE(k);
    const router::TreeHops::Hop* hop = tree.find(router_qid(k));
    ASSERT_NE(hop, nullptr);
    EXPECT_EQ(hop->holder, *net.get_idx(router_qid(k)));
    EXPECT_EQ(hop->hop, *net.get_idx(router_qid(1)));
    EXPECT_EQ(*hop->face, star.neighbour->state());
    EXPECT_EQ(hop->distance, static_cast<std::uint16_t>(net.distances()[hop->holder]));
  };
  check(3);
  check(1);
  EXPECT_EQ(tree.find(star.node->qid()), nullptr);
  // Many more routers than the graph holds nodes: the table fills up, and the rest are looked
  // up in the graph each time.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(tree.find(QurelIdProto::rand()), nullptr);
  check(2);
  check(4);
  check(3);
}

// The re-send pass of a tree computation, with many trees gaining a child at once: the node
// joins router 1 (and the ten routers behind it) to router 2, so that in the tree of each router
// behind router 1 its child is router 2. What each of them declared before its tree existed is
// sent to router 2 once per kind, with the root's index as node id, and nothing to router 1.
TEST(RouterTrees, EveryTreeThatGainsAChildIsSentWhatItsRootHolds) {
  auto node = router_node("a1");
  ASSERT_TRUE(node);
  auto f1 = router_face(*node, 1);
  auto f2 = router_face(*node, 2);
  ASSERT_TRUE(f1 && f2);
  constexpr std::size_t kRouters = 13;
  std::vector<Edge> edges{{0, 1, 100}, {0, 2, 100}};
  for (std::size_t k = 3; k < kRouters; ++k) edges.push_back({1, k, 100});
  auto msg = net_protocol::link_state_msg(link_states_of(node->qid(), kRouters, edges));
  ASSERT_TRUE(msg);
  std::vector<std::array<std::shared_ptr<Resource>, 3>> held;
  for (std::size_t k = 3; k < kRouters; ++k) {
    held.push_back({resource(*node, fmt::format("s/{}", k)), resource(*node, fmt::format("q/{}", k)),
                    resource(*node, fmt::format("t/{}", k))});
  }
  const QueryableInfoType info{.complete = true, .distance = 3};
  std::vector<std::size_t> index_of(kRouters);
  const std::size_t sent_to_1 = f1->sent_of<message::Declare>().size();
  // What the calls emit leaves once the locks are released.
  DeclarationSink emitted;
  with_context(*node, f1->state(), [&](Tables& t, DispatchContext& ctx) {
    router::Hat& hat = router_of(t);
    message::Oam oam = std::get<message::Oam>(msg->body);
    OtherHats others;
    ASSERT_TRUE(hat.handle_oam(ctx, oam, others));
    for (std::size_t k = 3; k < kRouters; ++k) {
      index_of[k] = *hat.network()->get_idx(router_qid(k));
      // Their trees do not exist yet: nothing is sent now.
      ASSERT_GE(index_of[k], hat.network()->trees().size());
      const auto& [sub, qabl, token] = held[k - 3];
      hat.register_subscriber(ctx, 1, sub, static_cast<NodeId>(k), SubscriberInfo{});
      hat.register_queryable(ctx, 2, qabl, static_cast<NodeId>(k), info);
      hat.register_token(ctx, 3, token, static_cast<NodeId>(k));
    }
    // Router 3 withdraws all three again: its tree is sent none of them.
    const auto& [sub3, qabl3, token3] = held[0];
    EXPECT_EQ(hat.unregister_subscriber(ctx, 1, sub3, 3), sub3);
    EXPECT_TRUE(std::holds_alternative<UnregisterEntityResult::LastUnregistered>(
        hat.unregister_queryable(ctx, 2, qabl3, 3).value));
    EXPECT_EQ(hat.unregister_token(ctx, 3, token3, 3), token3);
    EXPECT_TRUE(std::none_of(ctx.sink.pending().begin(), ctx.sink.pending().end(),
                             [&](const DeclarationSink::Pending& p) { return p.dst == f2->state()->primitives; }));
    hat.do_compute_trees(t.data, ctx.sink);
    EXPECT_TRUE(f2->sent_of<message::Declare>().empty()) << "nothing leaves under the lock";
    emitted = std::move(ctx.sink);
  });
  emitted.deliver();
  // What router 2 was sent, by key (through the key-expression ids declared to it) and node id.
  std::map<message::ExprId, std::string> declared_keys;
  const auto text_of = [&](const message::WireExpr& w) {
    return (w.scope() == 0 ? std::string() : declared_keys[w.scope()]) + std::string(w.suffix());
  };
  std::map<std::pair<std::string, NodeId>, int> got;
  for (const message::Declare& d : f2->sent_of<message::Declare>()) {
    std::visit(
        [&](const auto& body) {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, message::DeclareKeyExpr>) {
            declared_keys[body.id] = text_of(body.wire_expr);
          } else if constexpr (std::is_same_v<Body, message::DeclareSubscriber> ||
                               std::is_same_v<Body, message::DeclareToken>) {
            ++got[{text_of(body.wire_expr), d.ext_nodeid.node_id}];
          } else if constexpr (std::is_same_v<Body, message::DeclareQueryable>) {
            EXPECT_EQ(body.ext_info, info);
            ++got[{text_of(body.wire_expr), d.ext_nodeid.node_id}];
          }
        },
        d.body);
  }
  std::map<std::pair<std::string, NodeId>, int> want;
  for (std::size_t k = 4; k < kRouters; ++k) {
    for (const char* kind : {"s", "q", "t"}) want[{fmt::format("{}/{}", kind, k), static_cast<NodeId>(index_of[k])}] = 1;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(f1->sent_of<message::Declare>().size(), sent_to_1);
  f2.reset();
  f1.reset();
}

TEST(RouterRoutes, LinkWeightsChooseTheLighterPathOfADiamond) {
  // a – b – d and a – c – d, with a's link to b made heavy: data from a to d goes through c.
  auto a = router_node("a1");
  auto b = router_node("b2");
  auto c = router_node("c3");
  auto d = router_node("d4");
  ASSERT_TRUE(a && b && c && d);
  auto config = config::Config::from_json5(fmt::format(
      "{{mode: 'router', routing: {{router: {{linkstate: {{transport_weights: [{{dst_qid: '{}', weight: 500}}]}}}}}}}}",
      b->qid()));
  ASSERT_TRUE(config) << config.error();
  testing::FakeRuntimeOptions runtime_options;
  runtime_options.qid = a->qid();
  runtime_options.config = *config;
  auto weighted = std::make_shared<testing::FakeRuntimeHandle>(std::move(runtime_options));
  with_context(*a, nullptr, [&](Tables& t, DispatchContext&) { ASSERT_TRUE(router_of(t).init(t.data, weighted)); });
  TestNode::Session sd = d->session();
  declare(*sd.face, message::DeclareSubscriber{1, key("x")});
  auto ab = testing::link(*a, *b);
  auto ac = testing::link(*a, *c);
  auto bd = testing::link(*b, *d);
  auto cd = testing::link(*c, *d);
  ASSERT_TRUE(ab && ac && bd && cd);
  ASSERT_TRUE(converged({a.get(), b.get(), c.get(), d.get()}, 4));
  std::shared_ptr<Resource> x = resource(*a, "x");
  ASSERT_TRUE(eventually(*a, [&](Tables& t) { return holds(holders(t, x).subs, d->qid()); }));
  // The graph can hold all four routers before the last link state's trees are computed: wait
  // for the route to settle rather than reading the first trees.
  EXPECT_TRUE(eventually(*a, [&](Tables& tables) {
    return routes_lead_to(tables, Region::local(), 0, "x", {}, (*ac)->face_a().state);
  })) << "data from a to d never settled on the path through c";
  // c forwards along a's tree as c computed it: until c has seen a's weighted link state, that
  // tree can hang d below b, and c would drop a's put. Wait for c's tree too.
  EXPECT_TRUE(eventually(*c, [&](Tables& tables) {
    const std::optional<net_protocol::NodeIndex> from_a = router_of(tables).network()->get_idx(a->qid());
    return from_a && routes_lead_to(tables, kNorth, static_cast<NodeId>(*from_a), "x", {}, (*cd)->face_a().state);
  })) << "c never put d below itself in a's tree";
  TestNode::Session sa = a->session();
  message::Push put = put_on("x");
  sa.face->send_push(put, protocol::Reliability::Reliable);
  ASSERT_TRUE(eventually(*d, [&](Tables&) { return pushes(*sd.primitives).size() == 1; }));
  cd->reset();
  bd->reset();
  ac->reset();
  ab->reset();
}

// ---------------------------------------------------------------------------------------------
// Clients across a router pair: c1 – r1 – r2 – c2, each client in its router's South client
// region.

std::unique_ptr<TestNode> client_node(std::string_view id) {
  TestNode::Options options;
  options.hat_factory = [](HatKind kind, const Region& region) -> std::unique_ptr<HatTrait> {
    if (kind == HatKind::Client) return std::make_unique<client::Hat>(region);
    return std::make_unique<broker::Hat>(region);
  };
  auto node = TestNode::create(fmt::format("{{mode: 'client', id: '{}'}}", id), std::move(options));
  EXPECT_TRUE(node) << node.error();
  return node ? std::move(*node) : nullptr;
}

QResult<std::unique_ptr<testing::InProcessLink>> attach_client(TestNode& client, TestNode& router) {
  return testing::link(client, router,
                       testing::LinkOptions{.a = {.region = kNorth, .bound = protocol::Bound::North, .ingress = nullptr},
                                            .b = {.region = Region::south(0, WhatAmI::Client),
                                                  .bound = protocol::Bound::South,
                                                  .ingress = nullptr}});
}

template <class Body>
std::size_t count_declared(const testing::RecordingEPrimitives& primitives) {
  return hat::test::bodies<Body>(hat::test::declares(primitives)).size();
}

// `querier` queries `expr` under request id `rid`: the query reaches `answerer`'s session once,
// which replies once and ends it; `querier` then holds exactly one reply and one final reply
// for `rid`.
void query_crosses_once(TestNode::Session& querier, TestNode::Session& answerer, std::string_view expr,
                        message::RequestId rid) {
  const std::size_t asked_before = hat::test::sent_as<message::Request>(*answerer.primitives).size();
  message::Request request = hat::test::request_of(rid, expr);
  querier.face->send_request(request);
  TestNode::settle();
  const auto asked = hat::test::sent_as<message::Request>(*answerer.primitives);
  ASSERT_EQ(asked.size(), asked_before + 1) << "the query did not reach the queryable exactly once";
  hat::test::reply_then_finish(*answerer.face, asked.back().id, expr);
  TestNode::settle();
  const auto count_for = [&](const auto& messages) {
    return std::ranges::count_if(messages, [&](const auto& m) { return m.rid == rid; });
  };
  EXPECT_EQ(count_for(hat::test::sent_as<message::Response>(*querier.primitives)), 1);
  EXPECT_EQ(count_for(hat::test::sent_as<message::ResponseFinal>(*querier.primitives)), 1);
}

TEST(RouterScenario, ClientsAcrossARouterPairExchangeDataAndLoseWhatTheOtherSideHeldWithTheLink) {
  auto c1 = client_node("c1");
  auto c2 = client_node("c2");
  auto r1 = router_node("a1");
  auto r2 = router_node("b2");
  ASSERT_TRUE(c1 && c2 && r1 && r2);
  auto l1 = attach_client(*c1, *r1);
  auto l2 = attach_client(*c2, *r2);
  auto rr = testing::link(*r1, *r2);
  ASSERT_TRUE(l1 && l2 && rr);
  ASSERT_TRUE(converged({r1.get(), r2.get()}, 2));
  TestNode::Session s1 = c1->session();
  TestNode::Session s2 = c2->session();
  hat::test::interest(*s1.face, 1, message::InterestMode::Future, message::InterestOptions::subscribers(), "a/**");
  hat::test::interest(*s1.face, 2, message::InterestMode::Future, message::InterestOptions::tokens(), "a/**");
  hat::test::interest(*s1.face, 3, message::InterestMode::Future, message::InterestOptions::queryables(), "a/**");
  declare(*s2.face, message::DeclareSubscriber{1, key("a/b")});
  declare(*s2.face, message::DeclareToken{2, key("a/t")});
  declare(*s2.face, message::DeclareQueryable{3, key("a/q"), QueryableInfoType{.complete = true, .distance = 0}});
  std::shared_ptr<Resource> ab = resource(*r1, "a/b");
  std::shared_ptr<Resource> aq = resource(*r1, "a/q");
  ASSERT_TRUE(eventually(*r1, [&](Tables& t) {
    return holds(holders(t, ab).subs, r2->qid()) && holds(holders(t, aq).qabls, r2->qid());
  }));
  ASSERT_TRUE(eventually(*c1, [&](Tables&) {
    return count_declared<message::DeclareSubscriber>(*s1.primitives) == 1 &&
           count_declared<message::DeclareToken>(*s1.primitives) == 1 &&
           count_declared<message::DeclareQueryable>(*s1.primitives) == 1;
  }));
  query_crosses_once(s1, s2, "a/q", 11);

  message::Push put = put_on("a/b");
  s1.face->send_push(put, protocol::Reliability::Reliable);
  ASSERT_TRUE(eventually(*c2, [&](Tables&) { return pushes(*s2.primitives).size() == 1; }));
  TestNode::settle();
  EXPECT_EQ(pushes(*s2.primitives).size(), 1u);

  // The routers' link goes: c1's session is told c2's subscriber, queryable and token are gone.
  rr->reset();
  ASSERT_TRUE(eventually(*c1, [&](Tables&) {
    return count_declared<message::UndeclareSubscriber>(*s1.primitives) == 1 &&
           count_declared<message::UndeclareToken>(*s1.primitives) == 1 &&
           count_declared<message::UndeclareQueryable>(*s1.primitives) == 1;
  }));
  l2->reset();
  l1->reset();
}

TEST(RouterScenario, ClientsOfOneRouterExchangeDataAndTokens) {
  auto c1 = client_node("c1");
  auto c2 = client_node("c2");
  auto r = router_node("a1");
  ASSERT_TRUE(c1 && c2 && r);
  auto l1 = attach_client(*c1, *r);
  auto l2 = attach_client(*c2, *r);
  ASSERT_TRUE(l1 && l2);
  TestNode::Session s1 = c1->session();
  TestNode::Session s2 = c2->session();
  hat::test::interest(*s2.face, 1, message::InterestMode::CurrentFuture, message::InterestOptions::tokens(), "a/**");
  declare(*s2.face, message::DeclareSubscriber{2, key("a/b")});
  declare(*s1.face, message::DeclareToken{1, key("a/t")});
  ASSERT_TRUE(eventually(*c2, [&](Tables&) { return count_declared<message::DeclareToken>(*s2.primitives) == 1; }));
  // Only this router is in its graph: nothing went into the router region.
  {
    auto t = r->tables()->tables.read(kTablesLockPoisoned);
    EXPECT_TRUE(router_of(const_cast<Tables&>(*t)).remote_tokens(t->data).empty());
  }
  message::Push put = put_on("a/b");
  s1.face->send_push(put, protocol::Reliability::Reliable);
  ASSERT_TRUE(eventually(*c2, [&](Tables&) { return pushes(*s2.primitives).size() == 1; }));
  // A query from c1 answered by c2's queryable, one reply and one final reply.
  declare(*s2.face, message::DeclareQueryable{3, key("q/x"), QueryableInfoType{.complete = true, .distance = 0}});
  TestNode::settle();
  query_crosses_once(s1, s2, "q/x", 21);
  // Current liveliness: c1's token already exists when c2 asks; the answer is the token and the
  // final declaration, both under the interest's id.
  hat::test::interest(*s2.face, 9, message::InterestMode::Current, message::InterestOptions::tokens(), "a/**");
  ASSERT_TRUE(eventually(*c2, [&](Tables&) {
    const auto decls = hat::test::declares(*s2.primitives);
    return std::ranges::count_if(decls, [](const message::Declare& d) {
             return d.interest_id == 9u && std::holds_alternative<message::DeclareToken>(d.body);
           }) == 1 &&
           std::ranges::count_if(decls, [](const message::Declare& d) {
             return d.interest_id == 9u && std::holds_alternative<message::DeclareFinal>(d.body);
           }) == 1;
  }));
  // c1's link closes: its token disappears at c2.
  l1->reset();
  ASSERT_TRUE(eventually(*c2, [&](Tables&) { return count_declared<message::UndeclareToken>(*s2.primitives) == 1; }));
  TestNode::settle();
  EXPECT_EQ(pushes(*s2.primitives).size(), 1u);
  l2->reset();
}

// Three routers in a line A – B – C: data and a query from A reach C's session once; when B
// closes, A withdraws what C held and A's session is told.
TEST(RouterScenario, ALineOfRoutersLosesTheFarEndWhenTheMiddleCloses) {
  Line line;
  TestNode::Session sa = line.r1->session();
  TestNode::Session sc = line.r3->session();
  for (auto [id, options] : {std::pair{1u, message::InterestOptions::subscribers()},
                             std::pair{2u, message::InterestOptions::queryables()},
                             std::pair{3u, message::InterestOptions::tokens()}}) {
    hat::test::interest(*sa.face, id, message::InterestMode::Future, options, "c/**");
  }
  declare(*sc.face, message::DeclareSubscriber{1, key("c/s")});
  declare(*sc.face, message::DeclareQueryable{2, key("c/q"), QueryableInfoType{.complete = true, .distance = 0}});
  declare(*sc.face, message::DeclareToken{3, key("c/t")});
  ASSERT_TRUE(line.connect());
  std::shared_ptr<Resource> cs = resource(*line.r1, "c/s");
  std::shared_ptr<Resource> cq = resource(*line.r1, "c/q");
  std::shared_ptr<Resource> ct = resource(*line.r1, "c/t");
  ASSERT_TRUE(eventually(*line.r1, [&](Tables& t) {
    return holds(holders(t, cs).subs, line.r3->qid()) && holds(holders(t, cq).qabls, line.r3->qid()) &&
           holds(holders(t, ct).tokens, line.r3->qid());
  }));
  ASSERT_TRUE(eventually(*line.r1, [&](Tables&) {
    return count_declared<message::DeclareSubscriber>(*sa.primitives) == 1 &&
           count_declared<message::DeclareQueryable>(*sa.primitives) == 1 &&
           count_declared<message::DeclareToken>(*sa.primitives) == 1;
  }));
  // A sends along its own tree, and B forwards along A's tree, each as it computed it: until
  // both lead to C, A's put and query can be dropped.
  ASSERT_TRUE(eventually(*line.r1, [&](Tables& t) {
    return own_routes_lead_to(t, *sa.face->state, "c/s", "c/q", line.l12->face_a().state);
  })) << "A never led its data and queries on c/ to B";
  ASSERT_TRUE(eventually(*line.r2, [&](Tables& t) {
    const auto from_a = router_of(t).network()->get_idx(line.r1->qid());
    return from_a && routes_lead_to(t, kNorth, static_cast<routing::NodeId>(*from_a), "c/s", "c/q",
                                    line.l23->face_a().state);
  })) << "B never led A's data and queries on c/ to C";
  message::Push put = put_on("c/s");
  sa.face->send_push(put, protocol::Reliability::Reliable);
  TestNode::settle();
  EXPECT_EQ(pushes(*sc.primitives).size(), 1u);
  query_crosses_once(sa, sc, "c/q", 31);

  // B closes: both its links go.
  line.l12.reset();
  line.l23.reset();
  ASSERT_TRUE(eventually(*line.r1, [&](Tables& t) {
    const router::Hat& hat = router_of(t);
    return !hat.remote_subscribers_of(t.data, cs) && !hat.remote_queryables_of(t.data, cq) &&
           !hat.remote_tokens_of(t.data, ct) && hat.network()->graph().node_count() == 1;
  }));
  ASSERT_TRUE(eventually(*line.r1, [&](Tables&) {
    return count_declared<message::UndeclareSubscriber>(*sa.primitives) == 1 &&
           count_declared<message::UndeclareQueryable>(*sa.primitives) == 1 &&
           count_declared<message::UndeclareToken>(*sa.primitives) == 1;
  }));
}

TEST(RouterScenario, APeerBelowARouterGetsCurrentAnswersAndExchangesDataBothWays) {
  TestNode::Options options;
  options.hat_factory = default_hat_factory();
  auto r = TestNode::create("{mode: 'router', id: 'a1'}", options);
  auto p = TestNode::create("{mode: 'peer', id: 'b2'}", options);
  ASSERT_TRUE(r && p);
  TestNode::Session sr = (*r)->session();
  TestNode::Session sp = (*p)->session();
  declare(*sr.face, message::DeclareSubscriber{1, key("a/b")});
  declare(*sr.face, message::DeclareToken{2, key("a/t")});
  auto link = testing::link(
      **p, **r,
      testing::LinkOptions{.a = {.region = kNorth, .bound = protocol::Bound::South, .ingress = nullptr},
                           .b = {.region = Region::south(0, WhatAmI::Peer), .bound = protocol::Bound::North,
                                 .ingress = nullptr}});
  ASSERT_TRUE(link) << link.error();
  TestNode::settle();
  hat::test::interest(*sp.face, 5, message::InterestMode::Current, message::InterestOptions::tokens(), "a/**");
  ASSERT_TRUE(eventually(**p, [&](Tables&) {
    return count_declared<message::DeclareToken>(*sp.primitives) == 1 &&
           count_declared<message::DeclareFinal>(*sp.primitives) == 1;
  }));
  for (const message::Declare& decl : hat::test::declares(*sp.primitives)) EXPECT_EQ(decl.interest_id, 5u);


  declare(*sp.face, message::DeclareSubscriber{2, key("p/x")});
  TestNode::settle();
  message::Push down = put_on("p/x");
  sr.face->send_push(down, protocol::Reliability::Reliable);
  ASSERT_TRUE(eventually(**p, [&](Tables&) { return pushes(*sp.primitives).size() == 1; }));
  message::Push up = put_on("a/b");
  sp.face->send_push(up, protocol::Reliability::Reliable);
  ASSERT_TRUE(eventually(**r, [&](Tables&) { return pushes(*sr.primitives).size() == 1; }));
  link->reset();
}

// ---------------------------------------------------------------------------------------------
// Link-state messages

TEST(RouterOam, OnlyDecodableLinkStateListsChangeTheGraphAndRequestTrees) {
  Pair pair;
  ASSERT_TRUE(pair.connected());
  auto& [a, b, ab] = pair;
  auto empty_list = net_protocol::link_state_msg(net_protocol::LinkStateList{});
  ASSERT_TRUE(empty_list);
  struct Case {
    const char* name;
    message::Oam oam;
    bool ok;
    bool requests_trees;
  };
  const std::uint8_t truncated[] = {0x05, 0x01};
  const auto oam_of = [](message::OamId id, message::OamBody body) {
    message::Oam oam;
    oam.id = id;
    oam.body = std::move(body);
    return oam;
  };
  const Case cases[] = {
      {.name = "another id", .oam = oam_of(2, buffers::QBuf::copy_of(truncated)), .ok = true, .requests_trees = false},
      {.name = "a 64-bit body", .oam = oam_of(1, std::uint64_t{7}), .ok = true, .requests_trees = false},
      {.name = "a truncated list", .oam = oam_of(1, buffers::QBuf::copy_of(truncated)), .ok = false,
       .requests_trees = false},
      {.name = "a list that removes nothing", .oam = std::get<message::Oam>(empty_list->body), .ok = true,
       .requests_trees = true},
  };
  log::set_filter("info,qurel::net::routing::hat::router=trace");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink capture;
    with_context(*a, (*ab)->face_a().state, [&](Tables& t, DispatchContext& ctx) {
      router::Hat& hat = router_of(t);
      OtherHats others;
      message::Oam oam = c.oam;
      auto result = hat.handle_oam(ctx, oam, others);
      EXPECT_EQ(result.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(result.error().message(), "failed to decode link state");
      }
      if (oam.id == 1) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(oam.body));
      }
      EXPECT_EQ(hat.network()->graph().node_count(), 2u);
    });
    EXPECT_EQ(logged(capture, "qurel::net::routing::hat::router", "Schedule trees computation"), c.requests_trees);
  }
  log::reload_filter_from_env();
}

// A stand-in strategy that reports fixed queryable information on every resource and records
// the merged information it is told.
class QueryableProbe : public testing::FloodHat {
 public:
  using Told = std::vector<std::pair<Region, std::optional<QueryableInfoType>>>;
  QueryableProbe(Region region, std::optional<QueryableInfoType> held, std::shared_ptr<sync::Mutex<Told>> told)
      : FloodHat(region, WhatAmI::Router), held_(held), told_(std::move(told)) {}

  std::optional<QueryableInfoType> remote_queryables_of(const TablesData&,
                                                        const std::shared_ptr<Resource>&) const override {
    return held_;
  }
  void propagate_queryable(DispatchContext& ctx, const std::shared_ptr<Resource>& res,
                           const std::optional<QueryableInfoType>& other_info) override {
    told_->lock()->emplace_back(region(), other_info);
    FloodHat::propagate_queryable(ctx, res, other_info);
  }

 private:
  const std::optional<QueryableInfoType> held_;
  const std::shared_ptr<sync::Mutex<QueryableProbe::Told>> told_;
};

TEST(RouterOam, VanishedRouterWithdrawsItsQueryableWithEachRegionToldTheOthersMerge) {
  // r serves South(1, router) with the router strategy; its other regions hold, as in the
  // merge example: North (complete, 5), South 0 router (incomplete, 1), South 0 peer (complete, 3).
  const Region s1_router = Region::south(1, WhatAmI::Router);
  auto told = std::make_shared<sync::Mutex<QueryableProbe::Told>>();
  TestNode::Options options;
  options.hat_factory = [&](HatKind, const Region& region) -> std::unique_ptr<HatTrait> {
    if (region == s1_router) return std::make_unique<router::Hat>(region);
    std::optional<QueryableInfoType> held;
    if (region == kNorth) held = QueryableInfoType{.complete = true, .distance = 5};
    if (region == Region::south(0, WhatAmI::Router)) held = QueryableInfoType{.complete = false, .distance = 1};
    if (region == Region::south(0, WhatAmI::Peer)) held = QueryableInfoType{.complete = true, .distance = 3};
    return std::make_unique<QueryableProbe>(region, held, told);
  };
  auto r = TestNode::create("{mode: 'router', id: 'a1', gateway: {south: [{filters: []}, {filters: []}]}}", options);
  ASSERT_TRUE(r) << r.error();
  auto x = router_node("b2");
  auto v = router_node("c3");
  ASSERT_TRUE(x && v);
  TestNode::Session sv = v->session();
  declare(*sv.face, message::DeclareQueryable{1, key("q/1"), QueryableInfoType{.complete = true, .distance = 0}});
  auto rx = testing::link(**r, *x, testing::LinkOptions{.a = {.region = s1_router, .bound = protocol::Bound::South, .ingress = nullptr}, .b = {}});
  ASSERT_TRUE(rx) << rx.error();
  auto xv = testing::link(*x, *v);
  ASSERT_TRUE(xv) << xv.error();
  std::shared_ptr<Resource> q = resource(**r, "q/1");
  ASSERT_TRUE(eventually(**r, [&](Tables& t) {
    (void)t;
    return q->hat_ctx<router::HatContext>(s1_router, "a router context").router_qabls.contains(v->qid());
  }));
  told->lock()->clear();
  // v leaves x: r learns it from x's link state only.
  xv->reset();
  ASSERT_TRUE(eventually(**r, [&](Tables&) { return told->lock()->size() >= 7; }));
  TestNode::settle();
  const QueryableProbe::Told seen = *told->lock();
  const auto told_to = [&](const Region& region) -> std::optional<QueryableInfoType> {
    for (const auto& [at, info] : seen) {
      if (at == region) return info;
    }
    return QueryableInfoType{.complete = false, .distance = 9999};
  };
  EXPECT_EQ(told_to(kNorth), (QueryableInfoType{.complete = true, .distance = 3}));
  EXPECT_EQ(told_to(Region::south(0, WhatAmI::Router)), (QueryableInfoType{.complete = true, .distance = 3}));
  EXPECT_EQ(told_to(Region::south(0, WhatAmI::Peer)), (QueryableInfoType{.complete = true, .distance = 5}));
  EXPECT_EQ(told_to(Region::local()), (QueryableInfoType{.complete = true, .distance = 3}));
  rx->reset();
}

TEST(DefaultHatFactory, MakesTheRealStrategiesOfEachKind) {
  TestNode::Options options;
  options.hat_factory = default_hat_factory();
  auto client = TestNode::create("{mode: 'client', id: 'a1'}", options);
  ASSERT_TRUE(client) << client.error();
  {
    auto t = (*client)->tables()->tables.read(kTablesLockPoisoned);
    EXPECT_NE(dynamic_cast<const client::Hat*>(t->hats.get(kNorth)->get()), nullptr);
    EXPECT_NE(dynamic_cast<const broker::Hat*>(t->hats.get(Region::local())->get()), nullptr);
  }
  auto router = TestNode::create("{mode: 'router', id: 'b2'}", options);
  ASSERT_TRUE(router) << router.error();
  auto t = (*router)->tables()->tables.read(kTablesLockPoisoned);
  EXPECT_NE(dynamic_cast<const router::Hat*>(t->hats.get(kNorth)->get()), nullptr);
  EXPECT_NE(dynamic_cast<const broker::Hat*>(t->hats.get(Region::south(0, WhatAmI::Client))->get()), nullptr);
  EXPECT_NE(dynamic_cast<const peer::Hat*>(t->hats.get(Region::south(0, WhatAmI::Peer))->get()), nullptr);
  EXPECT_NE(dynamic_cast<const broker::Hat*>(t->hats.get(Region::local())->get()), nullptr);
}

}  // namespace
}  // namespace qurel::net::routing::hat::router_tests
