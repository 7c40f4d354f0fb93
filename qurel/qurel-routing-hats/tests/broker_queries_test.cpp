// The broker's queryables: query routes sorted by distance with completeness by inclusion,
// declarations told to faces that asked (re-declared when the merged information changes),
// the UnregisterEntityResult of an undeclaration and the querier's matching status.
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/resources.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "broker_fixture.hpp"
#include "common/query_route.hpp"

namespace qurel::net::routing::hat {
namespace {

using namespace test;
using message::DeclareQueryable;
using message::InterestOptions;
using message::QueryableInfoType;
using message::UndeclareQueryable;

constexpr QueryableInfoType kComplete{true, 0};
constexpr QueryableInfoType kIncomplete{false, 0};

SharedQueryRoute local_query_route(TestNode& node, std::string_view expr) {
  auto t = node.tables()->tables.read(kTablesLockPoisoned);
  RoutingExpr routed(t->data.root_res, expr);
  return broker_of(*t, kLocal).compute_query_route(t->data, kNorth, routed, 0);
}

TEST(BrokerQueryRoutes, SessionsComeFirstAndCompletenessFollowsInclusion) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  // A remote face of the Local region made first, so that its context comes first before the sort.
  auto remote = ScriptedFace::open(*node, {.region = kLocal, .bound = protocol::Bound::North});
  ASSERT_TRUE(remote);
  TestNode::Session session = node->session();
  ASSERT_TRUE((*remote)->inject(declare_of(DeclareQueryable{1, key("q/k"), QueryableInfoType{true, 0}})));
  declare(*session.face, DeclareQueryable{1, key("q/k"), QueryableInfoType{true, 5}});

  SharedQueryRoute route = local_query_route(*node, "q/k");
  ASSERT_EQ(route->size(), 2u);
  EXPECT_EQ((*route)[0].dir.dst_face, session.face->state);
  EXPECT_EQ((*route)[0].info, (QueryableInfoType{true, 0}));
  EXPECT_EQ((*route)[1].dir.dst_face, (*remote)->state());
  EXPECT_EQ((*route)[1].info, (QueryableInfoType{true, 1}));

  struct Case {
    const char* declared;
    const char* queried;
    bool complete;
  };
  const Case cases[] = {
      {"a/**", "a/b", true},
      {"b/c", "b/*", false},
      {"*/**", "**", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    auto fresh = broker_node();
    ASSERT_TRUE(fresh);
    TestNode::Session declaring = fresh->session();
    declare(*declaring.face, DeclareQueryable{1, key(c.declared), kComplete});
    SharedQueryRoute found = local_query_route(*fresh, c.queried);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().info->complete, c.complete);
  }

  // Two matching resources: the face is a target twice.
  declare(*session.face, DeclareQueryable{20, key("m/*"), kIncomplete});
  declare(*session.face, DeclareQueryable{21, key("m/x"), kComplete});
  SharedQueryRoute twice = local_query_route(*node, "m/x");
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[0].dir.dst_face, (*twice)[1].dir.dst_face);
  // Completeness is each resource's own: m/x's complete queryable, m/*'s incomplete one.
  EXPECT_NE((*twice)[0].info->complete, (*twice)[1].info->complete);

  // Order is by distance even when the session's later target repeats an earlier one: n/x
  // (made first, so matched first) holds the session alone, n/* the remote face first, then
  // the session.
  declare(*session.face, DeclareQueryable{30, key("n/x"), kComplete});
  ASSERT_TRUE((*remote)->inject(declare_of(DeclareQueryable{2, key("n/*"), kComplete})));
  declare(*session.face, DeclareQueryable{31, key("n/*"), kComplete});
  SharedQueryRoute mixed = local_query_route(*node, "n/x");
  std::vector<std::shared_ptr<FaceState>> order;
  for (const QueryTargetQabl& target : *mixed) order.push_back(target.dir.dst_face);
  EXPECT_EQ(order, (std::vector{session.face->state, session.face->state, (*remote)->state()}));

  // An expression that is not a key expression: the one shared empty route, every time.
  SharedQueryRoute invalid = local_query_route(*node, "a//b");
  EXPECT_TRUE(invalid->empty());
  EXPECT_EQ(invalid.get(), local_query_route(*node, "x///").get());
  EXPECT_EQ(invalid.get(), empty_query_route().get());
}

TEST(BrokerQueryables, FacesThatAskAreToldTheMergedInformation) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session a = node->session();
  TestNode::Session b = node->session();
  TestNode::Session c = node->session();
  hold_interest(*node, a.face->state, 1, InterestOptions::queryables(), "q/**");
  hold_interest(*node, b.face->state, 1, InterestOptions::queryables(), "q/**");

  declare(*a.face, DeclareQueryable{1, key("q/k"), QueryableInfoType{true, 3}});
  EXPECT_TRUE(declares(*a.primitives).empty());
  EXPECT_EQ(bodies<DeclareQueryable>(declares(*b.primitives)),
            (std::vector{DeclareQueryable{1, key("q/k"), QueryableInfoType{true, 3}}}));

  // C's queryable leaves B's merged information as it was: nothing; C's second one changes it:
  // declared again under the same id. A now learns of C's.
  declare(*c.face, DeclareQueryable{1, key("q/k"), QueryableInfoType{false, 1}});
  EXPECT_EQ(declares(*b.primitives).size(), 1u);
  EXPECT_EQ(bodies<DeclareQueryable>(declares(*a.primitives)),
            (std::vector{DeclareQueryable{1, key("q/k"), QueryableInfoType{false, 1}}}));
  declare(*c.face, DeclareQueryable{2, key("q/k"), QueryableInfoType{true, 2}});
  const auto to_b = bodies<DeclareQueryable>(declares(*b.primitives));
  ASSERT_EQ(to_b.size(), 2u);
  EXPECT_EQ(to_b[1], (DeclareQueryable{1, key("q/k"), QueryableInfoType{true, 2}}));
}

TEST(BrokerQueryables, AnAggregateFollowsItsMembers) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session a = node->session();
  TestNode::Session b = node->session();
  TestNode::Session c = node->session();
  hold_interest(*node, b.face->state, 3, InterestOptions::queryables() | InterestOptions::aggregate(), "g/**");
  with_context(*node, b.face->state, [&](Tables& t, DispatchContext&) {
    auto& hat = broker_of(t, kLocal).face_hat(*b.face->state);
    hat.local_qabls.insert_aggregated_resource(Resource::get_resource_ref(t.data.root_res, "g/**"),
                                               [&] { return hat.next_id.fetch_add(1); }, {3});
  });
  declare(*a.face, DeclareQueryable{1, key("g/x"), QueryableInfoType{true, 0}});
  declare(*c.face, DeclareQueryable{1, key("g/y"), QueryableInfoType{false, 1}});
  EXPECT_EQ(bodies<DeclareQueryable>(declares(*b.primitives)),
            (std::vector{DeclareQueryable{1, key("g/**"), QueryableInfoType{false, 0}}}));

  declare(*a.face, UndeclareQueryable{1, message::WireExpr::empty()});
  const auto updated = declares(*b.primitives);
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(std::get<DeclareQueryable>(updated[1].body),
            (DeclareQueryable{1, key("g/**"), QueryableInfoType{false, 1}}));
  declare(*c.face, UndeclareQueryable{1, message::WireExpr::empty()});
  const auto withdrawn = declares(*b.primitives);
  ASSERT_EQ(withdrawn.size(), 3u);
  EXPECT_EQ(std::get<UndeclareQueryable>(withdrawn[2].body).id, 1u);
}

TEST(BrokerQueryables, UnregisterResults) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  const std::shared_ptr<FaceState>& face = session.face->state;
  log::set_filter("info,qurel::net::routing::hat::broker::queries=debug");
  using Result = UnregisterEntityResult;
  const auto kind = [](const Result& r) { return r.value.index(); };
  const std::size_t noop = 0, info_update = 1, last = 2;
  struct Step {
    message::EntityId id;
    std::size_t result;
    const char* log = "";
  };
  struct Case {
    const char* name;
    std::vector<std::pair<message::EntityId, QueryableInfoType>> declared;
    std::vector<Step> undeclared;
    // Breaks the face's context before the undeclarations: 1 removes it, 2 empties its info.
    int broken = 0;
  };
  const Case cases[] = {
      {"unknown", {{1, kComplete}}, {{9, noop, "Unknown id"}}},
      {"duplicate", {{1, kComplete}, {2, kComplete}}, {{1, noop, "Duplicate"}}},
      {"incomplete first", {{1, kIncomplete}, {2, kComplete}}, {{2, info_update}, {1, last}}},
      {"complete first", {{1, kComplete}, {2, kIncomplete}}, {{1, info_update}, {2, last}}},
      {"no context", {{1, kComplete}}, {{1, noop, "Undefined face context"}}, 1},
      {"no information", {{1, kComplete}}, {{1, noop, "Undefined queryable info"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = testing::register_resource(*node->tables(), std::string("u/") + c.name);
    with_context(*node, face, [&](Tables& t, DispatchContext& ctx) {
      broker::Hat& hat = broker_of(t, kLocal);
      hat.face_hat(*face).remote_qabls.clear();
      for (const auto& [id, info] : c.declared) hat.register_queryable(ctx, id, res, 0, info);
      // The face's information is the merge of its declarations, whatever their order.
      EXPECT_TRUE((*res->face_ctxs.get(face->id))->queryable->complete);
      if (c.broken == 1) res->face_ctxs.remove(face->id);
      if (c.broken == 2) (*res->face_ctxs.get(face->id))->queryable.reset();
      for (const Step& step : c.undeclared) {
        log::CaptureSink capture;
        const auto before = c.broken == 0 ? (*res->face_ctxs.get(face->id))->queryable : std::nullopt;
        EXPECT_EQ(kind(hat.unregister_queryable(ctx, step.id, nullptr, 0)), step.result) << step.id;
        if (*step.log) {
          EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::queries", step.log));
        }
        if (std::string_view(step.log) == "Duplicate") {
          EXPECT_EQ((*res->face_ctxs.get(face->id))->queryable, before);
        }
      }
      EXPECT_TRUE(ctx.sink.empty());
    });
  }
  log::reload_filter_from_env();
}

TEST(BrokerQueryables, MatchingStatusByInclusionCompletenessAndLocality) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session asking = node->session();
  TestNode::Session other = node->session();
  auto client = attached_client(*node);
  auto north = ScriptedFace::open(*node, {.region = kNorth,
                                          .bound = protocol::Bound::North,
                                          .whatami = WhatAmI::Router,
                                          .qid = protocol::QurelIdProto::from_str("d0").value()});
  ASSERT_TRUE(client && north);
  declare(*asking.face, DeclareQueryable{1, key("own/**"), kComplete});
  declare(*other.face, DeclareQueryable{1, key("session/**"), kIncomplete});
  declare(*other.face, DeclareQueryable{2, key("isect/a"), kComplete});
  ASSERT_TRUE(client->inject(declare_of(DeclareQueryable{1, key("client/k"), kComplete})));
  ASSERT_TRUE((*north)->inject(declare_of(DeclareQueryable{1, key("north/**"), kComplete})));
  for (const char* expr : {"own/k", "session/k", "client/k", "north/k", "isect/*"}) {
    testing::register_resource(*node->tables(), expr);
  }

  struct Case {
    const char* key;
    bool complete;
    bool session_local, remote, any;
  };
  const Case cases[] = {
      {"own/k", true, true, false, true},       {"session/k", false, false, true, true},
      {"session/k", true, false, false, false}, {"client/k", true, false, true, true},
      {"north/k", true, false, true, true},     {"isect/*", false, false, false, false},
  };
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  const broker::Hat& local = broker_of(*t, kLocal);
  const OtherHatsView others = t->hats.partition(kLocal)->others;
  const FaceState& src = *asking.face->state;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.complete ? " complete" : ""));
    const keyexpr k = keyexpr::try_from(c.key).value();
    EXPECT_EQ(local.remote_queryable_matching_status(t->data, src, others, Locality::SessionLocal, k, c.complete),
              c.session_local);
    EXPECT_EQ(local.remote_queryable_matching_status(t->data, src, others, Locality::Remote, k, c.complete), c.remote);
    EXPECT_EQ(local.remote_queryable_matching_status(t->data, src, others, Locality::Any, k, c.complete), c.any);
  }
  log::CaptureSink capture;
  EXPECT_FALSE(local.remote_queryable_matching_status(t->data, src, others, Locality::Any,
                                                      keyexpr::try_from("nowhere/k").value(), false));
  EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::queries",
                     "Unknown matching status resource keyexpr=nowhere/k"));
}

}  // namespace
}  // namespace qurel::net::routing::hat
