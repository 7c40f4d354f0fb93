// The peer strategy's subscribers and data routes: no relaying inside the region, North faces
// told unasked, South peer faces only through an interest, multicast groups told every time.
#include <qurel/log/log.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>

#include "peer_fixture.hpp"

namespace qurel::net::routing::hat::peer_test::pubsub {
namespace {

// A multicast group face of `region` recording what it is sent, as the gateway files one.
std::shared_ptr<testing::RecordingEPrimitives> add_group_face(TestNode& node, const Region& region, FaceId id) {
  auto primitives = std::make_shared<testing::RecordingEPrimitives>();
  auto t = node.tables()->tables.write(kTablesLockPoisoned);
  HatFaces hats;
  t->hats.for_each([&](const Region& r, std::unique_ptr<HatTrait>& hat) { hats.insert(r, hat->new_face()); });
  auto face = FaceStateBuilder(id, qid("9a"), region, Bound::North, primitives, std::move(hats)).build();
  t->data.hats.get(region)->group_faces.push_back(face);
  return primitives;
}

std::vector<FaceId> route_of(TestNode& node, const Region& strategy, const Region& src, std::string_view expr) {
  std::vector<FaceId> faces;
  auto t = node.tables()->tables.read(kTablesLockPoisoned);
  RoutingExpr routed(t->data.root_res, expr);
  SharedDataRoute route = peer_of(const_cast<Tables&>(*t), strategy).compute_data_route(t->data, src, routed, 0);
  for (const Direction& dir : *route) {
    EXPECT_EQ(dir.node_id, 0);
    faces.push_back(dir.dst_face->id);
  }
  return faces;
}

TEST(PeerHatDataRoute, ByRegionOfTheSourceAndStateOfTheFaces) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto opening = scripted(*node, kNorth, Bound::North, "b1");  // initial interest still open
  auto subscriber = scripted(*node, kNorth, Bound::North, "b2");
  auto up = scripted(*node, kNorth, Bound::South, "d1", WhatAmI::Router);
  auto up_final = scripted(*node, kNorth, Bound::South, "d2", WhatAmI::Router);
  auto south = scripted(*node, kSouthPeer, Bound::South, "b3");
  ASSERT_TRUE(opening && subscriber && up && up_final && south);
  ASSERT_TRUE(subscriber->inject(declare_of(message::DeclareFinal{}, 0)));
  // Two subscribers of one face that both match: listed once.
  face_declare(*subscriber, message::DeclareSubscriber{1, key("a/1")});
  face_declare(*subscriber, message::DeclareSubscriber{2, key("a/*")});
  face_declare(*south, message::DeclareSubscriber{1, key("a/1")});
  // A subscriber interest on exactly a/1 that only d2 finalized.
  message::Interest asked = interest_of(7, InterestMode::CurrentFuture, InterestOptions::subscribers(), "a/1");
  session.face->send_interest(asked);
  std::vector<message::Interest> to_final = up_final->sent_of<message::Interest>();
  ASSERT_FALSE(to_final.empty());
  ASSERT_TRUE(up_final->inject(declare_of(message::DeclareFinal{}, to_final.back().id)));
  auto group = add_group_face(*node, kNorth, 900);

  const FaceId n_open = opening->state()->id, n_sub = subscriber->state()->id, u = up->state()->id,
               s = south->state()->id;
  log::set_filter("info,qurel::net::routing::hat::peer::pubsub=debug");
  log::CaptureSink capture;
  EXPECT_EQ(route_of(*node, kNorth, kLocal, "a/1"), (std::vector<FaceId>{n_sub, u, n_open, 900}));
  log::reload_filter_from_env();
  EXPECT_TRUE(capture.contains("dst.has_subscriber=true"));
  EXPECT_TRUE(capture.contains("dst.has_unfinalized_subscriber_interest=true"));
  EXPECT_TRUE(capture.contains("dst.has_unfinalized_initial_interest=true"));
  // Data of the region itself: only the multicast faces.
  EXPECT_EQ(route_of(*node, kNorth, kNorth, "a/1"), (std::vector<FaceId>{900}));
  // A South peer region adds only its subscribers.
  EXPECT_EQ(route_of(*node, kSouthPeer, kLocal, "a/1"), (std::vector<FaceId>{s}));
  EXPECT_TRUE(route_of(*node, kSouthPeer, kSouthPeer, "a/1").empty());
  EXPECT_TRUE(route_of(*node, kNorth, kLocal, "a//1").empty());
  // Once its initial interest is finalized a North peer is reached only through subscribers.
  ASSERT_TRUE(opening->inject(declare_of(message::DeclareFinal{}, 0)));
  EXPECT_EQ(route_of(*node, kNorth, kLocal, "a/1"), (std::vector<FaceId>{n_sub, u, 900}));
  (void)group;
}

TEST(PeerHatPropagateSubscriber, NorthUnaskedSouthOnInterestGroupsEveryTime) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto p1 = scripted(*node, kNorth, Bound::North, "b1");
  auto p2 = scripted(*node, kNorth, Bound::North, "b2");
  auto asked = scripted(*node, kSouthPeer, Bound::South, "b3");
  auto silent = scripted(*node, kSouthPeer, Bound::South, "b5");
  ASSERT_TRUE(p1 && p2 && asked && silent);
  auto group = add_group_face(*node, kNorth, 900);
  ASSERT_TRUE(asked->inject(interest_of(4, InterestMode::Future, InterestOptions::subscribers(), "a/**")));

  // A North peer's own subscriber is never told to the region, not even to the groups.
  face_declare(*p1, message::DeclareSubscriber{1, key("n/1")});
  EXPECT_TRUE(declared<message::DeclareSubscriber>(*p2).empty());
  EXPECT_TRUE(group->declares().empty());

  session_declare(session, message::DeclareSubscriber{1, key("a/1")});
  session_declare(session, message::DeclareSubscriber{2, key("a/1")});
  for (const auto* north : {p1.get(), p2.get()}) EXPECT_EQ(declared<message::DeclareSubscriber>(*north).size(), 1u);
  ASSERT_EQ(declared<message::DeclareSubscriber>(*asked).size(), 1u);
  EXPECT_TRUE(declared<message::DeclareSubscriber>(*silent).empty());
  // Groups: id 0 and the full key, on every call.
  std::vector<message::Declare> to_group;
  for (const auto& routed : group->declares()) to_group.push_back(routed.msg);
  ASSERT_EQ(to_group.size(), 2u);
  for (const auto& decl : to_group) {
    const auto& body = std::get<message::DeclareSubscriber>(decl.body);
    EXPECT_EQ(body.id, 0u);
    EXPECT_EQ(body.wire_expr.scope(), 0);
    EXPECT_EQ(body.wire_expr.suffix(), "a/1");
  }

  // Withdrawn with the id told and an empty key, from every face told.
  const std::uint32_t told_p1 = declared<message::DeclareSubscriber>(*p1)[0].id;
  session_declare(session, message::UndeclareSubscriber{1, message::WireExpr::empty()});
  session_declare(session, message::UndeclareSubscriber{2, message::WireExpr::empty()});
  std::vector<message::UndeclareSubscriber> gone = declared<message::UndeclareSubscriber>(*p1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, told_p1);
  EXPECT_EQ(gone[0].ext_wire_expr, message::WireExpr::empty());
  EXPECT_EQ(declared<message::UndeclareSubscriber>(*asked).size(), 1u);
  EXPECT_TRUE(declared<message::UndeclareSubscriber>(*silent).empty());
  // A region's own subscriber withdrawn: nothing in the region.
  face_declare(*p1, message::UndeclareSubscriber{1, message::WireExpr::empty()});
  EXPECT_EQ(declared<message::UndeclareSubscriber>(*p2).size(), 1u);
}

// The core drops the aggregate option of a peer's interest; the strategy still files
// declarations under an aggregate the face holds, as LocalResources reports them.
TEST(PeerHatPropagateSubscriber, AFaceWithOnlyAnAggregateInterestIsToldTheAggregate) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto south = scripted(*node, kSouthPeer, Bound::South, "b4");
  ASSERT_TRUE(south);
  std::shared_ptr<Resource> all = testing::register_resource(*node->tables(), "a/**");
  std::shared_ptr<Resource> one = testing::register_resource(*node->tables(), "a/1");
  with_context_delivered(*node, south->state(), [&](Tables& t, DispatchContext& ctx) {
    peer::Hat& hat = peer_of(t, kSouthPeer);
    peer::HatFace& face = hat.face_hat(*south->state());
    face.remote_interests.emplace(
        4, RemoteInterest{all, InterestOptions(InterestOptions::kSubscribers | InterestOptions::kAggregate),
                          InterestMode::CurrentFuture});
    (void)face.local_subs.insert_aggregated_resource(all, [&] { return face.take_id(); }, {4});
    hat.maybe_propagate_subscriber(ctx, south->state(), one);
  });
  std::vector<message::DeclareSubscriber> told = declared<message::DeclareSubscriber>(*south);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].id, 1u);
  EXPECT_EQ(std::string(told[0].wire_expr.suffix()), "a/**");
}

TEST(PeerHatSubscribers, DuplicatesUnknownIdsAndSources) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto p1 = scripted(*node, kNorth, Bound::North, "b1");
  auto p2 = scripted(*node, kNorth, Bound::North, "b2");
  ASSERT_TRUE(p1 && p2);
  face_declare(*p1, message::DeclareSubscriber{1, key("d/1")});
  face_declare(*p1, message::DeclareSubscriber{2, key("d/1")});
  face_declare(*p2, message::DeclareSubscriber{1, key("d/1")});
  {
    auto t = node->tables()->tables.write(kTablesLockPoisoned);
    ResourceMap<Sources> sources = peer_of(*t).sourced_subscribers(t->data);
    ASSERT_EQ(sources.size(), 1u);
    const Sources& d1 = sources.begin()->second;
    EXPECT_EQ(d1.peers.size(), 3u);
    EXPECT_TRUE(d1.routers.empty());
    EXPECT_TRUE(d1.clients.empty());
  }
  with_context_delivered(*node, p1->state(), [&](Tables& t, DispatchContext& ctx) {
    peer::Hat& hat = peer_of(t);
    log::set_filter("info,qurel::net::routing::hat::peer::pubsub=debug");
    log::CaptureSink capture;
    EXPECT_EQ(hat.unregister_subscriber(ctx, 1, nullptr, 0), nullptr);
    EXPECT_TRUE(capture.contains("Duplicated subscriber"));
    EXPECT_TRUE(hat.remote_subscribers_of(t.data, Resource::get_resource_ref(t.data.root_res, "d/1")));
    std::shared_ptr<Resource> res = hat.unregister_subscriber(ctx, 2, nullptr, 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->expr(), "d/1");
    EXPECT_FALSE(res->face_ctxs.get(p1->state()->id)->get()->subscriber);
    EXPECT_EQ(hat.unregister_subscriber(ctx, 2, nullptr, 0), nullptr);
    EXPECT_TRUE(capture.contains("Unknown subscriber"));
    log::reload_filter_from_env();
  });
}

}  // namespace
}  // namespace qurel::net::routing::hat::peer_test::pubsub
