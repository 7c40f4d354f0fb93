// The peer strategy's interests: where it forwards the other regions' interests, how the
// answers come back, and how it answers the interests of its own region's faces.
#include <qurel/log/log.hpp>
#include <qurel/net/testing/resources.hpp>

#include <algorithm>
#include <qurel/net/testing/recording_e_primitives.hpp>

#include "peer_fixture.hpp"

namespace qurel::net::routing::hat::peer_test::interests {
namespace {

std::vector<message::Declare> session_declares(const TestNode::Session& session) {
  std::vector<message::Declare> out;
  for (const auto& routed : session.primitives->declares()) out.push_back(routed.msg);
  return out;
}

std::size_t declare_finals(const TestNode::Session& session, message::InterestId id) {
  std::size_t n = 0;
  for (const auto& decl : session_declares(session)) {
    if (std::holds_alternative<message::DeclareFinal>(decl.body) && decl.interest_id == id) ++n;
  }
  return n;
}

// A North peer face whose initial interest this node has finalized.
std::unique_ptr<ScriptedFace> settled_peer(TestNode& node, std::string_view id) {
  auto peer = scripted(node, kNorth, Bound::North, id);
  if (peer) {
    EXPECT_TRUE(peer->inject(declare_of(message::DeclareFinal{}, 0)));
  }
  return peer;
}

TEST(PeerHatRouteInterest, ChoosesItsDestinationsByModeAndBound) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto north = settled_peer(*node, "b1");
  ASSERT_TRUE(north);
  auto route = [&](const std::shared_ptr<FaceState>& src, InterestMode mode) {
    RouteInterestResult result{};
    with_context_delivered(*node, src, [&](Tables& t, DispatchContext& ctx) {
      result = peer_of(t).route_interest(ctx, interest_of(9, mode, InterestOptions::subscribers()), nullptr,
                                         Remote(src));
    });
    return result;
  };
  // From a North face: nothing, resolved at once.
  EXPECT_EQ(route(north->state(), InterestMode::Current), RouteInterestResult::ResolvedCurrentInterest);
  // Every North peer finalized and no face with bound South: nothing sent, resolved.
  EXPECT_EQ(route(session.face->state, InterestMode::Current), RouteInterestResult::ResolvedCurrentInterest);
  EXPECT_TRUE(north->sent_of<message::Interest>().empty());

  auto up1 = scripted(*node, kNorth, Bound::South, "d1", WhatAmI::Router);
  auto up2 = scripted(*node, kNorth, Bound::South, "d2", WhatAmI::Router);
  ASSERT_TRUE(up1 && up2);
  // A Current interest goes to the first face with bound South only, and waits for it.
  EXPECT_EQ(route(session.face->state, InterestMode::Current), RouteInterestResult::Noop);
  EXPECT_EQ(up1->sent_of<message::Interest>().size(), 1u);
  EXPECT_TRUE(up2->sent_of<message::Interest>().empty());
  EXPECT_TRUE(north->sent_of<message::Interest>().empty());
  // A Future interest goes to every face with bound South, finalized at once, nothing pending.
  EXPECT_EQ(route(session.face->state, InterestMode::Future), RouteInterestResult::Noop);
  for (const auto* up : {up1.get(), up2.get()}) {
    std::vector<message::Interest> sent = up->sent_of<message::Interest>();
    ASSERT_FALSE(sent.empty());
    const message::Interest& last = sent.back();
    EXPECT_EQ(last.mode, InterestMode::Future);
    EXPECT_FALSE(node->tables()->ctrl_lock.lock()->contains(up->state()->id, last.id));
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    EXPECT_TRUE(up->state()->local_interests.at(last.id).finalized);
  }
  EXPECT_TRUE(north->sent_of<message::Interest>().empty());
}

TEST(PeerHatRouteInterest, ACurrentInterestAskedOfTwoPeersIsAnsweredByTheLastDeclareFinal) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto p1 = scripted(*node, kNorth, Bound::North, "b1");
  auto p2 = scripted(*node, kNorth, Bound::North, "b2");
  ASSERT_TRUE(p1 && p2);
  message::Interest current = interest_of(42, InterestMode::Current, InterestOptions::tokens(), "t/**");
  session.face->send_interest(current);
  auto asked1 = p1->sent_of<message::Interest>();
  auto asked2 = p2->sent_of<message::Interest>();
  ASSERT_EQ(asked1.size(), 1u);
  ASSERT_EQ(asked2.size(), 1u);
  EXPECT_EQ(asked1[0].mode, InterestMode::Current);
  log::set_filter("info,qurel::net::routing::hat::peer::interests=debug");
  log::CaptureSink capture;
  ASSERT_TRUE(p1->inject(declare_of(message::DeclareFinal{}, asked1[0].id)));
  log::reload_filter_from_env();
  EXPECT_TRUE(capture.contains("Pending current interest not yet resolved"));
  EXPECT_EQ(declare_finals(session, 42), 0u);
  ASSERT_TRUE(p2->inject(declare_of(message::DeclareFinal{}, asked2[0].id)));
  EXPECT_EQ(declare_finals(session, 42), 1u);
}

TEST(PeerHatRouteInterest, APeerBelowARouterForwardsItsSessionsInterests) {
  auto node = peer_node(peer_config("a1"));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto up1 = scripted(*node, kNorth, Bound::South, "d1", WhatAmI::Router);
  auto up2 = scripted(*node, kNorth, Bound::South, "d2", WhatAmI::Router);
  ASSERT_TRUE(up1 && up2);
  message::Interest future = interest_of(1, InterestMode::Future, InterestOptions::subscribers(), "a/**");
  session.face->send_interest(future);
  message::Interest current_future = interest_of(2, InterestMode::CurrentFuture, InterestOptions::subscribers(), "b/**");
  session.face->send_interest(current_future);
  message::Interest current = interest_of(3, InterestMode::Current, InterestOptions::tokens(), "t/**");
  session.face->send_interest(current);
  std::vector<message::Interest> sent1 = up1->sent_of<message::Interest>();
  std::vector<message::Interest> sent2 = up2->sent_of<message::Interest>();
  ASSERT_EQ(sent1.size(), 3u);
  ASSERT_EQ(sent2.size(), 2u);
  EXPECT_EQ(sent1[0].mode, InterestMode::Future);
  EXPECT_EQ(sent1[1].mode, InterestMode::CurrentFuture);
  EXPECT_EQ(sent1[2].mode, InterestMode::Current);
  // Fresh ids of each face's own counter.
  EXPECT_EQ(sent1[0].id, 1u);
  EXPECT_EQ(sent1[1].id, 2u);
  EXPECT_EQ(sent1[2].id, 3u);
  EXPECT_EQ(sent2[0].id, 1u);
  EXPECT_EQ(sent2[1].id, 2u);
  // The end of the future part goes to every face it was sent to.
  message::Interest final_msg = interest_of(1, InterestMode::Final, InterestOptions::subscribers());
  session.face->send_interest(final_msg);
  sent1 = up1->sent_of<message::Interest>();
  ASSERT_EQ(sent1.size(), 4u);
  EXPECT_EQ(sent1[3].mode, InterestMode::Final);
  EXPECT_EQ(sent1[3].id, 1u);
  EXPECT_EQ(up2->sent_of<message::Interest>().back().id, 1u);
}

// ---- answering the interests of the region's faces

struct CurrentRow {
  const char* name;
  InterestMode mode;
  InterestOptions options;
  std::vector<std::uint32_t> ids;  // of the DeclareSubscribers sent, in order
  std::size_t recorded;            // simple entries filed in local_subs
};

// The core admits only token interests in mode Current and no aggregate from a peer: the
// strategy is asked directly, as the core would.
TEST(PeerHatCurrentAnswers, SubscribersByModeAndAggregation) {
  const std::vector<CurrentRow> rows = {
      {"CurrentFuture", InterestMode::CurrentFuture, InterestOptions::subscribers(), {1, 2, 3}, 3},
      {"Current", InterestMode::Current, InterestOptions::subscribers(), {0, 0, 0}, 0},
      {"aggregate CurrentFuture", InterestMode::CurrentFuture,
       InterestOptions(InterestOptions::kSubscribers | InterestOptions::kAggregate), {4}, 3},
  };
  for (const CurrentRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto node = peer_node(peer_config("a1", true));
    ASSERT_TRUE(node);
    auto south = scripted(*node, kSouthPeer, Bound::South, "b3");
    ASSERT_TRUE(south);
    ResourceMap<SubscriberInfo> matches;
    for (int i = 1; i <= 3; ++i) {
      matches.emplace(testing::register_resource(*node->tables(), fmt::format("a/{}", i)), SubscriberInfo{});
    }
    std::shared_ptr<Resource> asked = testing::register_resource(*node->tables(), "a/*");
    auto answer = [&](message::InterestId id) {
      with_context_delivered(*node, south->state(), [&](Tables& t, DispatchContext& ctx) {
        peer_of(t, kSouthPeer).send_current_subscribers(ctx, interest_of(id, row.mode, row.options, "a/*"), asked,
                                                        matches);
      });
    };
    answer(11);
    std::vector<std::uint32_t> ids;
    for (const auto& msg : south->sent()) {
      const auto* decl = std::get_if<message::Declare>(&msg.body);
      const auto* sub = decl ? std::get_if<message::DeclareSubscriber>(&decl->body) : nullptr;
      if (!sub) continue;
      EXPECT_EQ(decl->interest_id, std::optional<message::InterestId>(11));
      ids.push_back(sub->id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, row.ids);
    if (row.options.aggregate_set()) {
      // A second aggregate on the same key finds it made: nothing more.
      answer(12);
      EXPECT_EQ(declared<message::DeclareSubscriber>(*south).size(), 1u);
    }
    auto t = node->tables()->tables.write(kTablesLockPoisoned);
    EXPECT_EQ(peer_of(*t, kSouthPeer).face_hat(*south->state()).local_subs.simple_size(), row.recorded);
  }
}

TEST(PeerHatCurrentAnswers, CurrentTokensReuseTheIdAlreadyDeclared) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto session = node->session();
  auto south = scripted(*node, kSouthPeer, Bound::South, "b3");
  ASSERT_TRUE(south);
  ASSERT_TRUE(south->inject(interest_of(5, InterestMode::Future, InterestOptions::tokens(), "t/**")));
  session_declare(session, message::DeclareToken{1, key("t/1")});
  std::vector<message::DeclareToken> told = declared<message::DeclareToken>(*south);
  ASSERT_EQ(told.size(), 1u);
  ASSERT_TRUE(south->inject(interest_of(6, InterestMode::CurrentFuture, InterestOptions::tokens(), "t/**")));
  told = declared<message::DeclareToken>(*south);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1].id, told[0].id);
}

TEST(PeerHatRegisteredInterests, ReuseWithdrawalAndTheNorthRegion) {
  auto node = peer_node(peer_config("a1", true));
  ASSERT_TRUE(node);
  auto s1 = scripted(*node, kSouthPeer, Bound::South, "b3");
  auto s2 = scripted(*node, kSouthPeer, Bound::South, "b4");
  auto north = settled_peer(*node, "b1");
  ASSERT_TRUE(s1 && s2 && north);
  log::CaptureSink capture;
  ASSERT_TRUE(s1->inject(interest_of(5, InterestMode::Future, InterestOptions::subscribers(), "a/1")));
  ASSERT_TRUE(s1->inject(interest_of(5, InterestMode::Future, InterestOptions::queryables(), "b/1")));
  EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::peer::interests", log::Level::error,
                     "Interest ids cannot be re-used"));
  ASSERT_TRUE(s2->inject(interest_of(8, InterestMode::Future, InterestOptions::subscribers(), "a/1")));
  ASSERT_TRUE(north->inject(interest_of(3, InterestMode::Future, InterestOptions::tokens(), "t/1")));
  with_context_delivered(*node, s1->state(), [&](Tables& t, DispatchContext& ctx) {
    peer::Hat& south = peer_of(t, kSouthPeer);
    const RemoteInterest& kept = south.face_hat(*s1->state()).remote_interests.at(5);
    EXPECT_EQ(kept.opts, InterestOptions::subscribers());
    EXPECT_EQ(kept.res->expr(), "a/1");
    EXPECT_EQ(south.remote_interests(t.data).size(), 1u);  // two equal interests, listed once
    EXPECT_TRUE(peer_of(t).remote_interests(t.data).empty());
    // The first of two equal interests goes quietly; the last one is withdrawn elsewhere too.
    EXPECT_FALSE(south.unregister_interest(ctx, interest_of(5, InterestMode::Final, {})));
  });
  with_context_delivered(*node, s2->state(), [&](Tables& t, DispatchContext& ctx) {
    peer::Hat& south = peer_of(t, kSouthPeer);
    std::optional<RemoteInterest> last = south.unregister_interest(ctx, interest_of(8, InterestMode::Final, {}));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->res->expr(), "a/1");
    EXPECT_FALSE(south.unregister_interest(ctx, interest_of(8, InterestMode::Final, {})));
  });
  EXPECT_TRUE(capture.contains("Unknown remote interest"));
}

}  // namespace
}  // namespace qurel::net::routing::hat::peer_test::interests
