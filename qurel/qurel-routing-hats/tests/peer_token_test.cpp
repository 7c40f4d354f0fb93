// The peer strategy's liveliness tokens: only other regions' tokens reach the region, North
// faces unasked and South peer faces through an interest; withdrawn by id or, to a face that
// only asked, by key under a fresh id.
#include <qurel/log/log.hpp>

#include "peer_fixture.hpp"

namespace qurel::net::routing::hat::peer_test::token {
namespace {

std::uint32_t next_id_of(TestNode& node, const ScriptedFace& face, const Region& region) {
  auto t = node.tables()->tables.write(kTablesLockPoisoned);
  return peer_of(*t, region).face_hat(*face.state()).next_id.load();
}

TEST(PeerHatTokens, WhoIsToldAndHowTheyAreWithdrawn) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto p1 = scripted(*node, kNorth, Bound::North, "b1");
  auto p2 = scripted(*node, kNorth, Bound::North, "b2");
  auto asked = scripted(*node, kSouthPeer, Bound::South, "b3");
  auto late = scripted(*node, kSouthPeer, Bound::South, "b4");
  auto silent = scripted(*node, kSouthPeer, Bound::South, "b5");
  ASSERT_TRUE(p1 && p2 && asked && late && silent);
  ASSERT_TRUE(asked->inject(interest_of(4, InterestMode::Future, InterestOptions::tokens(), "t/**")));

  // A North peer's token stays out of the North region; a South peer's out of its region.
  // Each reaches the other region: the North peers unasked, the South peer that asked.
  face_declare(*p1, message::DeclareToken{1, key("t/n")});
  EXPECT_TRUE(declared<message::DeclareToken>(*p2).empty());
  ASSERT_EQ(declared<message::DeclareToken>(*asked).size(), 1u);  // t/n
  face_declare(*silent, message::DeclareToken{1, key("t/s")});
  EXPECT_EQ(declared<message::DeclareToken>(*asked).size(), 1u);
  ASSERT_EQ(declared<message::DeclareToken>(*p2).size(), 1u);  // t/s

  // A session's token: every North face, the South face that asked, once each.
  session_declare(session, message::DeclareToken{1, key("t/1")});
  session_declare(session, message::DeclareToken{2, key("t/1")});
  EXPECT_EQ(declared<message::DeclareToken>(*p1).size(), 2u);  // t/s, t/1
  EXPECT_EQ(declared<message::DeclareToken>(*p2).size(), 2u);  // t/s, t/1
  ASSERT_EQ(declared<message::DeclareToken>(*asked).size(), 2u);
  EXPECT_TRUE(declared<message::DeclareToken>(*late).empty());
  const std::uint32_t told = declared<message::DeclareToken>(*asked).back().id;

  // A face that asks only now was never told, and learns of the withdrawal by key.
  ASSERT_TRUE(late->inject(interest_of(9, InterestMode::Future, InterestOptions::tokens(), "t/*")));
  const std::uint32_t late_next = next_id_of(*node, *late, kSouthPeer);
  session_declare(session, message::UndeclareToken{1, message::WireExpr::empty()});
  session_declare(session, message::UndeclareToken{2, message::WireExpr::empty()});
  std::vector<message::UndeclareToken> withdrawn = declared<message::UndeclareToken>(*asked);
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn[0].id, told);
  EXPECT_EQ(withdrawn[0].ext_wire_expr, message::WireExpr::empty());
  std::vector<message::UndeclareToken> by_key = declared<message::UndeclareToken>(*late);
  ASSERT_EQ(by_key.size(), 1u);
  EXPECT_EQ(by_key[0].id, late_next);
  EXPECT_EQ(next_id_of(*node, *late, kSouthPeer), late_next + 1);
  EXPECT_EQ(by_key[0].ext_wire_expr.suffix(), "t/1");
  EXPECT_TRUE(declared<message::UndeclareToken>(*silent).empty());
  // A region's own token withdrawn: nothing in the region.
  face_declare(*p1, message::UndeclareToken{1, message::WireExpr::empty()});
  EXPECT_EQ(declared<message::UndeclareToken>(*p2).size(), 1u);  // t/1 only
}

TEST(PeerHatTokens, DuplicatesUnknownIdsReRegistrationAndSources) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto p1 = scripted(*node, kNorth, Bound::North, "b1");
  auto p2 = scripted(*node, kNorth, Bound::North, "b2");
  ASSERT_TRUE(p1 && p2);
  face_declare(*p1, message::DeclareToken{1, key("d/1")});
  face_declare(*p1, message::DeclareToken{2, key("d/1")});
  face_declare(*p2, message::DeclareToken{1, key("d/1")});
  face_declare(*p2, message::DeclareToken{3, key("e/1")});
  face_declare(*p2, message::DeclareToken{3, key("e/2")});
  with_context_delivered(*node, p1->state(), [&](Tables& t, DispatchContext& ctx) {
    peer::Hat& hat = peer_of(t);
    EXPECT_EQ(hat.face_hat(*p2->state()).remote_tokens.at(3)->expr(), "e/2");
    ResourceMap<Sources> sources = hat.sourced_tokens(t.data);
    const Sources& d1 = sources.at(Resource::get_resource_ref(t.data.root_res, "d/1"));
    EXPECT_EQ(d1.peers.size(), 3u);
    EXPECT_TRUE(d1.routers.empty() && d1.clients.empty());
    log::set_filter("info,qurel::net::routing::hat::peer::token=debug");
    log::CaptureSink capture;
    EXPECT_EQ(hat.unregister_token(ctx, 1, nullptr, 0), nullptr);
    EXPECT_TRUE(capture.contains("Duplicated token"));
    std::shared_ptr<Resource> res = hat.unregister_token(ctx, 2, nullptr, 0);
    ASSERT_NE(res, nullptr);
    EXPECT_FALSE(res->face_ctxs.get(p1->state()->id)->get()->token);
    EXPECT_TRUE(hat.remote_tokens_of(t.data, res));  // p2 still holds one
    EXPECT_EQ(hat.unregister_token(ctx, 2, nullptr, 0), nullptr);
    EXPECT_TRUE(capture.contains("Unknown token"));
    log::reload_filter_from_env();
  });
}

}  // namespace
}  // namespace qurel::net::routing::hat::peer_test::token
