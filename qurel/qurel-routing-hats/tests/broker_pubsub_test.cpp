// The broker's subscribers: data routes among sessions and attached clients, declarations told
// only to faces that asked, bad undeclarations, the admin-space sources and the matching status
// of a session's publisher.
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

namespace qurel::net::routing::hat {
namespace {

using namespace test;
using message::DeclareSubscriber;
using message::InterestMode;
using message::InterestOptions;
using message::UndeclareSubscriber;

SharedDataRoute local_data_route(TestNode& node, std::string_view expr) {
  auto t = node.tables()->tables.read(kTablesLockPoisoned);
  RoutingExpr routed(t->data.root_res, expr);
  return broker_of(*t, kLocal).compute_data_route(t->data, kNorth, routed, 0);
}

void publish(const TestNode::Session& session, std::string_view expr) {
  message::Push msg = put_on(expr);
  session.face->send_push(msg, protocol::Reliability::Reliable);
}

TEST(BrokerDataRoutes, SessionsReachOneAnotherOncePerFace) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session wide = node->session();
  TestNode::Session publisher = node->session();
  TestNode::Session twice = node->session();
  TestNode::Session idle = node->session();
  declare(*wide.face, DeclareSubscriber{1, key("a/**")});
  declare(*twice.face, DeclareSubscriber{1, key("a/b")});
  declare(*twice.face, DeclareSubscriber{2, key("a/*")});

  publish(publisher, "a/b");
  EXPECT_EQ(pushes(*wide.primitives).size(), 1u);
  EXPECT_EQ(pushes(*twice.primitives).size(), 1u);
  EXPECT_TRUE(pushes(*idle.primitives).empty());
  EXPECT_TRUE(pushes(*publisher.primitives).empty());

  // The broker's part lists every subscribed face once, with node id 0, whatever the source:
  // the publishing session too when it subscribes (the core leaves the source out).
  SharedDataRoute route = local_data_route(*node, "a/b");
  ASSERT_EQ(route->size(), 2u);
  std::vector<FaceId> faces;
  for (const Direction& dir : *route) {
    faces.push_back(dir.dst_face->id);
    EXPECT_EQ(dir.node_id, 0u);
    EXPECT_EQ(dir.wire_expr.suffix(), "a/b");
  }
  std::ranges::sort(faces);
  EXPECT_EQ(faces, (std::vector{wide.face->state->id, twice.face->state->id}));
  publish(twice, "a/b");
  EXPECT_EQ(pushes(*wide.primitives).size(), 2u);
  EXPECT_EQ(pushes(*twice.primitives).size(), 1u);

  EXPECT_TRUE(local_data_route(*node, "a//b")->empty());
  EXPECT_TRUE(local_data_route(*node, "x/y")->empty());
}

TEST(BrokerDataRoutes, ARouteCachedBeforeANewFaceIsComputedAgain) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session publisher = node->session();
  TestNode::Session first = node->session();
  declare(*first.face, DeclareSubscriber{1, key("a/b")});
  publish(publisher, "a/b");
  ASSERT_EQ(pushes(*first.primitives).size(), 1u);

  // The new face's subscriber is recorded without the declaration's route invalidation: only
  // the new face's version bump makes the cached route stale.
  TestNode::Session late = node->session();
  auto res = testing::register_resource(*node->tables(), "a/b");
  with_context(*node, late.face->state, [&](Tables& t, DispatchContext& ctx) {
    broker_of(t, kLocal).register_subscriber(ctx, 1, res, 0, SubscriberInfo{});
  });
  publish(publisher, "a/b");
  EXPECT_EQ(pushes(*first.primitives).size(), 2u);
  EXPECT_EQ(pushes(*late.primitives).size(), 1u);
}

TEST(BrokerSubscribers, OnlyFacesWithAMatchingInterestAreTold) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session a = node->session();
  TestNode::Session b = node->session();
  TestNode::Session deaf = node->session();
  hold_interest(*node, a.face->state, 4, InterestOptions::subscribers(), "a/**");
  hold_interest(*node, b.face->state, 9, InterestOptions::subscribers(), "");
  hold_interest(*node, deaf.face->state, 2, InterestOptions::queryables(), "a/**");

  declare(*a.face, DeclareSubscriber{11, key("a/b")});
  EXPECT_TRUE(declares(*a.primitives).empty());
  EXPECT_EQ(bodies<DeclareSubscriber>(declares(*b.primitives)), (std::vector{DeclareSubscriber{1, key("a/b")}}));
  EXPECT_TRUE(declares(*deaf.primitives).empty());

  // B's subscriber on the same key: A learns of it; B is not told again of A's nor of its own.
  declare(*b.face, DeclareSubscriber{12, key("a/b")});
  EXPECT_EQ(bodies<DeclareSubscriber>(declares(*a.primitives)), (std::vector{DeclareSubscriber{1, key("a/b")}}));
  EXPECT_EQ(declares(*b.primitives).size(), 1u);

  // A leaves and no other region holds a subscriber there: B's declaration, held because of
  // A, is withdrawn; A keeps the one it holds because of B.
  declare(*a.face, UndeclareSubscriber{11, message::WireExpr::empty()});
  const auto to_b = declares(*b.primitives);
  ASSERT_EQ(to_b.size(), 2u);
  EXPECT_EQ(std::get<UndeclareSubscriber>(to_b[1].body).id, 1u);
  EXPECT_EQ(declares(*a.primitives).size(), 1u);
  EXPECT_TRUE(declares(*deaf.primitives).empty());
}

TEST(BrokerSubscribers, AnAggregateInterestIsDeclaredOnceUnderItsOwnKey) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session a = node->session();
  TestNode::Session b = node->session();
  hold_interest(*node, b.face->state, 3, InterestOptions::subscribers() | InterestOptions::aggregate(), "a/**");
  with_context(*node, b.face->state, [&](Tables& t, DispatchContext&) {
    auto& hat = broker_of(t, kLocal).face_hat(*b.face->state);
    auto res = Resource::get_resource_ref(t.data.root_res, "a/**");
    hat.local_subs.insert_aggregated_resource(res, [&] { return hat.next_id.fetch_add(1); }, {3});
  });
  declare(*a.face, DeclareSubscriber{1, key("a/b")});
  declare(*a.face, DeclareSubscriber{2, key("a/c")});
  EXPECT_EQ(bodies<DeclareSubscriber>(declares(*b.primitives)), (std::vector{DeclareSubscriber{1, key("a/**")}}));

  declare(*a.face, UndeclareSubscriber{1, message::WireExpr::empty()});
  EXPECT_EQ(declares(*b.primitives).size(), 1u);
  declare(*a.face, UndeclareSubscriber{2, message::WireExpr::empty()});
  const auto to_b = declares(*b.primitives);
  ASSERT_EQ(to_b.size(), 2u);
  EXPECT_EQ(std::get<UndeclareSubscriber>(to_b[1].body).id, 1u);
}

TEST(BrokerSubscribers, UndeclaringDuplicatedAndUnknownIds) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  const std::shared_ptr<FaceState>& face = session.face->state;
  auto res = testing::register_resource(*node->tables(), "a/b");
  log::set_filter("info,qurel::net::routing::hat::broker::pubsub=debug");
  log::CaptureSink capture;
  with_context(*node, face, [&](Tables& t, DispatchContext& ctx) {
    broker::Hat& hat = broker_of(t, kLocal);
    hat.register_subscriber(ctx, 1, res, 0, SubscriberInfo{});
    hat.register_subscriber(ctx, 2, res, 0, SubscriberInfo{});
    const auto mark = [&] { return (*res->face_ctxs.get(face->id))->subscriber; };

    EXPECT_EQ(hat.unregister_subscriber(ctx, 1, nullptr, 0), nullptr);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::pubsub", "Duplicated subscriber id=1 res=a/b"));
    EXPECT_TRUE(mark());
    EXPECT_EQ(hat.unregister_subscriber(ctx, 2, nullptr, 0), res);
    EXPECT_FALSE(mark());
    EXPECT_EQ(hat.unregister_subscriber(ctx, 2, nullptr, 0), nullptr);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::pubsub", "Unknown subscriber id=2"));
    EXPECT_TRUE(ctx.sink.empty());
  });
  log::reload_filter_from_env();
}

TEST(BrokerSubscribers, SourcesListEveryFaceAsAClient) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  auto c1 = attached_client(*node, "c1");
  auto c2 = attached_client(*node, "c2");
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(c1->inject(declare_of(DeclareSubscriber{1, key("a/b")})));
  ASSERT_TRUE(c2->inject(declare_of(DeclareSubscriber{1, key("a/b")})));
  hold_interest(*node, c1->state(), 1, InterestOptions::subscribers(), "a/b");
  hold_interest(*node, c1->state(), 2, InterestOptions::subscribers() | InterestOptions::tokens(), "a/b");
  hold_interest(*node, c2->state(), 1, InterestOptions::queryables(), "a/b");

  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  const broker::Hat& south = broker_of(*t, kSouthClient);
  auto res = Resource::get_resource_ref(t->data.root_res, "a/b");
  const ResourceMap<Sources> subs = south.sourced_subscribers(t->data);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs.at(res), (Sources{.routers = {}, .peers = {}, .clients = {c1->state()->qid, c2->state()->qid}}));
  const ResourceMap<Sources> pubs = south.sourced_publishers(t->data);
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs.at(res), (Sources{.routers = {}, .peers = {}, .clients = {c1->state()->qid, c1->state()->qid}}));
  EXPECT_TRUE(broker_of(*t, kLocal).sourced_subscribers(t->data).empty());
}

TEST(BrokerSubscribers, MatchingStatusCountsByLocality) {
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
  declare(*asking.face, DeclareSubscriber{1, key("own/**")});
  declare(*other.face, DeclareSubscriber{1, key("session/k")});
  ASSERT_TRUE(client->inject(declare_of(DeclareSubscriber{1, key("client/*")})));
  ASSERT_TRUE((*north)->inject(declare_of(DeclareSubscriber{1, key("north/k")})));
  for (const char* expr : {"own/k", "session/k", "client/k", "north/k"})
    testing::register_resource(*node->tables(), expr);

  struct Case {
    const char* key;
    bool session_local, remote, any;
  };
  const Case cases[] = {
      {"own/k", true, false, true},
      {"session/k", false, true, true},
      {"client/k", false, true, true},
      {"north/k", false, true, true},
  };
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  const broker::Hat& local = broker_of(*t, kLocal);
  const OtherHatsView others = t->hats.partition(kLocal)->others;
  const FaceState& src = *asking.face->state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const keyexpr k = keyexpr::try_from(c.key).value();
    EXPECT_EQ(local.remote_subscriber_matching_status(t->data, src, others, Locality::SessionLocal, k),
              c.session_local);
    EXPECT_EQ(local.remote_subscriber_matching_status(t->data, src, others, Locality::Remote, k), c.remote);
    EXPECT_EQ(local.remote_subscriber_matching_status(t->data, src, others, Locality::Any, k), c.any);
  }
  log::CaptureSink capture;
  EXPECT_FALSE(local.remote_subscriber_matching_status(t->data, src, others, Locality::Any,
                                                       keyexpr::try_from("nowhere/k").value()));
  EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::pubsub",
                     "Unknown matching status resource keyexpr=nowhere/k"));
}

}  // namespace
}  // namespace qurel::net::routing::hat
