// The peer strategy's queryables and query routes.
#include <qurel/log/log.hpp>
#include <qurel/net/routing/routing_expr.hpp>

#include "peer_fixture.hpp"

namespace qurel::net::routing::hat::peer_test::queries {
namespace {

using message::QueryableInfoType;

struct Target {
  FaceId face;
  std::optional<QueryableInfoType> info;
  friend bool operator==(const Target&, const Target&) = default;
};

void PrintTo(const Target& t, std::ostream* os) {
  *os << "face " << t.face;
  if (t.info) *os << " {" << t.info->complete << ", " << t.info->distance << "}";
}

SharedQueryRoute query_route(TestNode& node, const Region& strategy, const Region& src, std::string_view expr) {
  auto t = node.tables()->tables.read(kTablesLockPoisoned);
  RoutingExpr routed(t->data.root_res, expr);
  return peer_of(const_cast<Tables&>(*t), strategy).compute_query_route(t->data, src, routed, 0);
}

std::vector<Target> targets(const SharedQueryRoute& route) {
  std::vector<Target> out;
  for (const QueryTargetQabl& target : *route) {
    EXPECT_EQ(target.dir.node_id, 0);
    out.push_back({target.dir.dst_face->id, target.info});
  }
  return out;
}

TEST(PeerHatQueryRoute, TargetsBySourceRegionAndStateOfTheFaces) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto opening = scripted(*node, kNorth, Bound::North, "b1");
  auto qabl = scripted(*node, kNorth, Bound::North, "b2");
  auto up = scripted(*node, kNorth, Bound::South, "d1", WhatAmI::Router);
  auto up_final = scripted(*node, kNorth, Bound::South, "d2", WhatAmI::Router);
  auto up_both = scripted(*node, kNorth, Bound::South, "d3", WhatAmI::Router);
  auto south = scripted(*node, kSouthPeer, Bound::South, "b3");
  ASSERT_TRUE(opening && qabl && up && up_final && up_both && south);
  ASSERT_TRUE(qabl->inject(declare_of(message::DeclareFinal{}, 0)));
  face_declare(*qabl, message::DeclareQueryable{1, key("q/1"), {true, 9}});
  face_declare(*up_both, message::DeclareQueryable{1, key("q/1"), {false, 4}});
  face_declare(*south, message::DeclareQueryable{1, key("q/1"), {true, 2}});
  message::Interest asked = interest_of(7, InterestMode::CurrentFuture, InterestOptions::queryables(), "q/1");
  session.face->send_interest(asked);
  const std::vector<message::Interest> to_final = up_final->sent_of<message::Interest>();
  ASSERT_FALSE(to_final.empty());
  ASSERT_TRUE(up_final->inject(declare_of(message::DeclareFinal{}, to_final.back().id)));

  const FaceId open_id = opening->state()->id, qabl_id = qabl->state()->id, up_id = up->state()->id,
               both_id = up_both->state()->id, south_id = south->state()->id;
  log::set_filter("info,qurel::net::routing::hat::peer::queries=debug");
  log::CaptureSink capture;
  // Distance 1 for every transport face, whatever it declared; complete only through a
  // complete queryable whose key includes the query's; bare targets last, in discovery order.
  EXPECT_EQ(targets(query_route(*node, kNorth, kLocal, "q/1")),
            (std::vector<Target>{{qabl_id, QueryableInfoType{true, 1}},
                                 {both_id, QueryableInfoType{false, 1}},
                                 {up_id, std::nullopt},
                                 {both_id, std::nullopt},
                                 {open_id, std::nullopt}}));
  log::reload_filter_from_env();
  EXPECT_TRUE(capture.contains("dst.has_queryable=true"));
  EXPECT_TRUE(capture.contains("dst.has_unfinalized_queryable_interest=true"));
  EXPECT_TRUE(capture.contains("dst.has_unfinalized_initial_interest=true"));
  std::vector<Target> wider = targets(query_route(*node, kNorth, kLocal, "q/*"));
  ASSERT_FALSE(wider.empty());
  EXPECT_EQ(wider[0], (Target{qabl_id, QueryableInfoType{false, 1}}));
  // A query of the region itself gets nothing here; a South peer region adds its queryables.
  EXPECT_TRUE(query_route(*node, kNorth, kNorth, "q/1")->empty());
  EXPECT_EQ(targets(query_route(*node, kSouthPeer, kLocal, "q/1")),
            (std::vector<Target>{{south_id, QueryableInfoType{true, 1}}}));
  SharedQueryRoute invalid = query_route(*node, kNorth, kLocal, "q//1");
  EXPECT_TRUE(invalid->empty());
  EXPECT_EQ(invalid, query_route(*node, kNorth, kLocal, "q//2"));
}

TEST(PeerHatQueryables, UnregisterReportsWhatChangedInTheRegion) {
  struct Row {
    const char* name;
    bool other_face_keeps;  // another face holds {complete, 5} on the key
    const char* expected;
  };
  for (const Row& row : {Row{"alone", false, "InfoUpdate"}, Row{"another face keeps the merge", true, "Noop"}}) {
    SCOPED_TRACE(row.name);
    auto node = peer_node(peer_config("a1"));
    ASSERT_TRUE(node);
    auto p1 = scripted(*node, kNorth, Bound::North, "b1");
    auto p2 = scripted(*node, kNorth, Bound::North, "b2");
    ASSERT_TRUE(p1 && p2);
    face_declare(*p1, message::DeclareQueryable{1, key("k/1"), {true, 5}});
    face_declare(*p1, message::DeclareQueryable{2, key("k/1"), {false, 1}});
    if (row.other_face_keeps) face_declare(*p2, message::DeclareQueryable{1, key("k/1"), {true, 5}});
    with_context_delivered(*node, p1->state(), [&](Tables& t, DispatchContext& ctx) {
      peer::Hat& hat = peer_of(t);
      std::shared_ptr<Resource> res = Resource::get_resource_ref(t.data.root_res, "k/1");
      EXPECT_EQ(res->face_ctxs.get(p1->state()->id)->get()->queryable, (QueryableInfoType{true, 5}));
      UnregisterEntityResult result = hat.unregister_queryable(ctx, 1, nullptr, 0);
      EXPECT_EQ(result.debug_string().substr(0, std::string_view(row.expected).size()), row.expected);
      EXPECT_EQ(res->face_ctxs.get(p1->state()->id)->get()->queryable, (QueryableInfoType{false, 1}));
    });
  }
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto p1 = scripted(*node, kNorth, Bound::North, "b1");
  auto p2 = scripted(*node, kNorth, Bound::North, "b2");
  ASSERT_TRUE(p1 && p2);
  face_declare(*p1, message::DeclareQueryable{1, key("k/1"), {true, 3}});
  face_declare(*p1, message::DeclareQueryable{2, key("k/1"), {true, 3}});
  face_declare(*p2, message::DeclareQueryable{1, key("k/1"), {true, 3}});
  // Declared again: other information updates the entry; another key keeps the first one.
  face_declare(*p1, message::DeclareQueryable{3, key("k/2"), {false, 8}});
  face_declare(*p1, message::DeclareQueryable{3, key("k/3"), {true, 6}});
  with_context_delivered(*node, p1->state(), [&](Tables& t, DispatchContext& ctx) {
    peer::Hat& hat = peer_of(t);
    const auto& entry = hat.face_hat(*p1->state()).remote_qabls.at(3);
    EXPECT_EQ(entry.first->expr(), "k/2");
    EXPECT_EQ(entry.second, (QueryableInfoType{true, 6}));
    log::set_filter("info,qurel::net::routing::hat::peer::queries=debug");
    log::CaptureSink capture;
    EXPECT_EQ(hat.unregister_queryable(ctx, 1, nullptr, 0).debug_string(), "Noop");
    EXPECT_TRUE(capture.contains("Duplicate"));
    // p2 keeps the same information: nothing changed for the region.
    EXPECT_EQ(hat.unregister_queryable(ctx, 2, nullptr, 0).debug_string(), "Noop");
    EXPECT_EQ(hat.unregister_queryable(ctx, 2, nullptr, 0).debug_string(), "Noop");
    EXPECT_TRUE(capture.contains("Unknown id"));
    log::reload_filter_from_env();
  });
  with_context_delivered(*node, p2->state(), [&](Tables& t, DispatchContext& ctx) {
    EXPECT_EQ(peer_of(t).unregister_queryable(ctx, 1, nullptr, 0).debug_string().rfind("LastUnregistered", 0), 0u);
  });
}

TEST(PeerHatQueryables, PropagationGatheringsAndSources) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto p1 = scripted(*node, kNorth, Bound::North, "b1");
  auto p2 = scripted(*node, kNorth, Bound::North, "b2");
  auto asked = scripted(*node, kSouthPeer, Bound::South, "b3");
  auto silent = scripted(*node, kSouthPeer, Bound::South, "b4");
  ASSERT_TRUE(p1 && p2 && asked && silent);
  ASSERT_TRUE(asked->inject(interest_of(4, InterestMode::Future, InterestOptions::queryables(), "q/**")));
  // The region's own queryables are not advertised into it.
  face_declare(*p1, message::DeclareQueryable{1, key("n/1"), {true, 5}});
  face_declare(*p2, message::DeclareQueryable{1, key("n/1"), {false, 1}});
  EXPECT_TRUE(declared<message::DeclareQueryable>(*p2).empty());
  {
    auto t = node->tables()->tables.write(kTablesLockPoisoned);
    peer::Hat& hat = peer_of(*t);
    // One of the two declarations, against their merge.
    ResourceMap<QueryableInfoType> one = hat.remote_queryables(t->data);
    ResourceMap<QueryableInfoType> merged = hat.remote_queryables_matching(t->data, nullptr);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(one.begin()->second, (QueryableInfoType{false, 1}));
    EXPECT_EQ(merged.begin()->second, (QueryableInfoType{true, 5}));
    const ResourceMap<Sources> sourced = hat.sourced_queryables(t->data);
    ASSERT_EQ(sourced.size(), 1u);
    const Sources& sources = sourced.begin()->second;
    EXPECT_EQ(sources.peers.size(), 2u);
    EXPECT_TRUE(sources.routers.empty() && sources.clients.empty());
  }
  session_declare(session, message::DeclareQueryable{1, key("q/1"), {true, 0}});
  session_declare(session, message::DeclareQueryable{1, key("q/1"), {true, 0}});
  for (const auto* face : {p1.get(), p2.get(), asked.get()}) {
    EXPECT_EQ(declared<message::DeclareQueryable>(*face).size(), 1u);
  }
  EXPECT_TRUE(declared<message::DeclareQueryable>(*silent).empty());
  // Other information: told again under the same id.
  session_declare(session, message::DeclareQueryable{1, key("q/1"), {false, 0}});
  std::vector<message::DeclareQueryable> told = declared<message::DeclareQueryable>(*p1);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].id, told[0].id);
  EXPECT_FALSE(told[1].ext_info.complete);
  session_declare(session, message::UndeclareQueryable{1, message::WireExpr::empty()});
  std::vector<message::UndeclareQueryable> gone = declared<message::UndeclareQueryable>(*p1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, told[0].id);
  EXPECT_EQ(gone[0].ext_wire_expr, message::WireExpr::empty());
  EXPECT_EQ(declared<message::UndeclareQueryable>(*asked).size(), 1u);
  EXPECT_TRUE(declared<message::UndeclareQueryable>(*silent).empty());
}

}  // namespace
}  // namespace qurel::net::routing::hat::peer_test::queries
