// Face close: what every region's strategy is asked to withdraw, pending queries and current
// interests finalized during the close, the face leaving the tables (multicast peers included),
// a second close doing nothing, and a token withdrawn across an in-process link.
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>

#include "routing_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qurel::net::routing {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Return;
using Info = message::QueryableInfoType;
using message::WireExpr;
using protocol::WhatAmI;
using testing::MockHat;
using testing::RecordingEPrimitives;
using testing::TestNode;
using test::key;
using test::kLocal;
using test::kNorth;
using test::kRouterRegions;
using test::kSouthClient;
using test::kSouthPeer;

class ClosePerRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = hats_.build(config_);
    ASSERT_TRUE(built) << built.error();
    gateway_.emplace(std::move(*built));
    ASSERT_TRUE(gateway_->init_hats(nullptr));
    closing_ = gateway_->new_session(std::make_shared<RecordingEPrimitives>());
  }
  void TearDown() override {
    closing_.reset();
    if (gateway_) gateway_->tables()->close();
  }

  MockHat& hat(const Region& region) { return hats_.at(region); }
  void verify() {
    for (const Region& region : kRouterRegions) ::testing::Mock::VerifyAndClearExpectations(&hat(region));
  }
  std::shared_ptr<Resource> lookup(std::string_view expr) {
    auto tables = gateway_->tables()->tables.read();
    return Resource::get_resource_ref(tables->data.root_res, expr);
  }
  bool in_faces_map(const FaceState& face) {
    auto tables = gateway_->tables()->tables.read();
    return tables->data.faces.contains(face.id);
  }

  test::MockHats hats_;
  config::ExpandedConfig config_ = test::expanded_config("{mode: 'router', id: 'a1'}");
  std::optional<Gateway> gateway_;
  std::shared_ptr<Face> closing_;
};

TEST_F(ClosePerRegion, SubscribersAreWithdrawnWhereNoOtherRegionHoldsThem) {
  struct Case {
    const char* name;
    std::vector<Region> holding;
    std::optional<Region> last;
  };
  const std::vector<Case> cases = {
      {"the face alone subscribed", {}, std::nullopt},
      {"shared with its own region only", {kLocal}, kLocal},
      {"shared with one other region only", {kSouthPeer}, kSouthPeer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto face = gateway_->new_session(std::make_shared<RecordingEPrimitives>());
    test::declare(*face, message::DeclareSubscriber{1, key("s/k")});
    for (const Region& region : kRouterRegions) {
      const bool holds = std::find(c.holding.begin(), c.holding.end(), region) != c.holding.end();
      ON_CALL(hat(region), remote_subscribers_of).WillByDefault(Return(holds));
      EXPECT_CALL(hat(region), unpropagate_subscriber).Times(c.holding.empty() ? 1 : 0);
      EXPECT_CALL(hat(region), unpropagate_last_non_owned_subscriber).Times(c.last == region ? 1 : 0);
      EXPECT_CALL(hat(region), close_face).Times(region == kLocal ? 1 : 0);
    }
    face->send_close();
    verify();
    EXPECT_FALSE(in_faces_map(*face->state));
    if (c.holding.empty()) {
      EXPECT_EQ(lookup("s/k"), nullptr);
    }
  }
}

TEST_F(ClosePerRegion, AQueryableAmongOthersIsReannouncedWithTheOtherRegionsMerge) {
  test::declare(*closing_, message::DeclareQueryable{1, key("q/k"), Info{true, 0}});
  const Info north{false, 1}, south{true, 5};
  ON_CALL(hat(kNorth), remote_queryables_of).WillByDefault(Return(north));
  ON_CALL(hat(kSouthPeer), remote_queryables_of).WillByDefault(Return(south));
  ON_CALL(hat(kLocal), remote_queryables_of).WillByDefault(Return(std::nullopt));
  ON_CALL(hat(kSouthClient), remote_queryables_of).WillByDefault(Return(std::nullopt));
  EXPECT_CALL(hat(kNorth), propagate_queryable(_, _, Eq(std::optional(south)))).Times(1);
  EXPECT_CALL(hat(kLocal), propagate_queryable(_, _, Eq(std::optional(south)))).Times(1);
  EXPECT_CALL(hat(kSouthPeer), propagate_queryable(_, _, Eq(std::optional(north)))).Times(1);
  EXPECT_CALL(hat(kSouthClient), propagate_queryable(_, _, Eq(std::optional(south)))).Times(1);
  for (const Region& region : kRouterRegions) EXPECT_CALL(hat(region), unpropagate_queryable).Times(0);
  closing_->send_close();
  verify();
}

TEST_F(ClosePerRegion, ATokenLeftInOneRegionIsWithdrawnThereEvenWhenItIsTheFacesOwn) {
  test::declare(*closing_, message::DeclareToken{1, key("t/k")});
  for (const Region& region : kRouterRegions) {
    ON_CALL(hat(region), remote_tokens_of).WillByDefault(Return(region == kLocal));
    EXPECT_CALL(hat(region), unpropagate_token).Times(0);
    EXPECT_CALL(hat(region), unpropagate_last_non_owned_token).Times(region == kLocal ? 1 : 0);
  }
  closing_->send_close();
  verify();
}

TEST_F(ClosePerRegion, AFaceWithNothingDeclaredLeavesAndASecondCloseDoesNothing) {
  EXPECT_CALL(hat(kLocal), close_face).Times(1);
  closing_->send_close();
  closing_->send_close();
  verify();
  EXPECT_FALSE(in_faces_map(*closing_->state));
}

TEST_F(ClosePerRegion, AMulticastPeerFaceLeavesItsGroupListAndItsRegionsRoutesAreRecomputed) {
  const Region region = kSouthPeer;
  Face peer = gateway_->new_peer_multicast(test::qid("c3"), WhatAmI::Peer, region, protocol::Bound::South,
                                           transport::TransportMulticast(), std::make_shared<RecordingEPrimitives>(),
                                           make_ingress_slot());
  std::uint64_t version = 0;
  {
    auto tables = gateway_->tables()->tables.read();
    ASSERT_EQ(tables->data.hats[region].group_peer_faces.size(), 1u);
    version = tables->data.hats[region].version;
  }
  peer.send_close();
  auto tables = gateway_->tables()->tables.read();
  EXPECT_TRUE(tables->data.hats[region].group_peer_faces.empty());
  EXPECT_GT(tables->data.hats[region].version, version);
}

// ---- With the test strategy.

TEST(FaceClose, FinalizesQueriesAndInterestsPendingOnTheFaceAndSendsDeclarationsAfterwards) {
  auto node = test::make_node("{mode: 'peer', id: 'a1'}");
  TestNode::Session querier = node->session();
  TestNode::Session queryable = node->session();
  test::declare(*queryable.face, message::DeclareQueryable{1, key("q/k"), Info{true, 0}});
  message::Request request = test::request_of(11, "q/k");
  querier.face->send_request(request);
  // An upstream face with a current interest pending on it.
  test::TransportFace up = test::transport_face(node->gateway(), "b2", WhatAmI::Peer, kNorth);
  ASSERT_TRUE(up.face);
  testing::mark_upstream(*node->tables(), *up.face->state);
  message::Interest interest{.id = 3,
                             .mode = message::InterestMode::Current,
                             .options = message::InterestOptions::tokens(),
                             .wire_expr = std::nullopt,
                             .ext_qos = message::QoSType::declare(),
                             .ext_tstamp = std::nullopt,
                             .ext_nodeid = {}};
  querier.face->send_interest(interest);
  auto declare_finals = [&] {
    std::vector<message::InterestId> ids;
    for (const auto& d : querier.primitives->declares()) {
      if (std::holds_alternative<message::DeclareFinal>(d.msg.body)) ids.push_back(d.msg.interest_id.value_or(0));
    }
    return ids;
  };
  EXPECT_TRUE(declare_finals().empty());

  // The querier's final reply comes during the close of the queryable face; the interest's
  // DeclareFinal when the upstream face closes, after its locks were released.
  queryable.face->send_close();
  const auto finals = [&] {
    std::vector<message::ResponseFinal> out;
    for (const auto& sent : querier.primitives->sent()) {
      if (const auto* f = std::get_if<message::ResponseFinal>(&sent)) out.push_back(*f);
    }
    return out;
  }();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].rid, 11u);
  bool locks_free = false;
  querier.primitives->set_on_send([&](const RecordingEPrimitives::Sent&) {
    locks_free = node->tables()->ctrl_lock.try_lock().has_value() && node->tables()->tables.try_read().has_value();
  });
  up.face->send_close();
  EXPECT_EQ(declare_finals(), std::vector<message::InterestId>{3});
  EXPECT_TRUE(locks_free);
  querier.primitives->set_on_send(nullptr);
}

// Enough subscriptions (s/0 .. s/999) for a close of several batches.
constexpr int kKeys = 1000;
void subscribe_many(Face& face) {
  for (int i = 0; i < kKeys; ++i) {
    test::declare(face, message::DeclareSubscriber{static_cast<message::EntityId>(i), key("s/" + std::to_string(i))});
  }
}

// A face with many subscriptions is closed in batches, the locks let go in between. Between
// two batches routing goes on, and no put or query routed then reaches the closing face, even
// on keys whose routes were cached before the close and whose subscriptions are not withdrawn
// yet; a query left without destination gets its final reply at once.
TEST(FaceClose, BetweenBatchesRoutingGoesOnWithoutTheClosingFace) {
  auto node = test::make_node("{mode: 'peer', id: 'a1'}");
  TestNode::Session closing = node->session();
  TestNode::Session watcher = node->session();
  TestNode::Session publisher = node->session();
  subscribe_many(*closing.face);
  test::declare(*closing.face, message::DeclareQueryable{1, key("q/k"), Info{true, 0}});
  auto put_everywhere = [&] {
    for (int i = 0; i < kKeys; ++i) {
      message::Push put(key("s/" + std::to_string(i)), message::QoSType::default_qos(), std::nullopt,
                        message::NodeIdType{}, message::Put{});
      publisher.face->send_push(put, protocol::Reliability::Reliable);
    }
  };
  auto reached_closing = [&] {
    std::size_t n = 0;
    for (const auto& sent : closing.primitives->sent()) {
      n += std::holds_alternative<std::pair<message::Push, protocol::Reliability>>(sent) ||
           std::holds_alternative<message::Request>(sent);
    }
    return n;
  };
  // Routes cached, and the closing face a destination of both kinds before its close.
  put_everywhere();
  message::Request before = test::request_of(1, "q/k", test::kQueryQos);
  publisher.face->send_request(before);
  ASSERT_EQ(reached_closing(), static_cast<std::size_t>(kKeys) + 1);

  bool between = false;
  bool locks_free = false;
  std::size_t reached_between = 0;
  std::size_t withdrawn = 0;
  watcher.primitives->set_on_send([&](const RecordingEPrimitives::Sent& sent) {
    const auto* d = std::get_if<RoutingContext<message::Declare>>(&sent);
    if (d == nullptr || !std::holds_alternative<message::UndeclareSubscriber>(d->msg.body)) return;
    if (withdrawn++ > 0) return;
    {
      auto ctrl = node->tables()->ctrl_lock.try_lock();
      auto tables = node->tables()->tables.try_read();
      locks_free = ctrl.has_value() && tables.has_value();
      // The close is still under way: the face has not left the tables.
      between = locks_free && (*tables)->data.faces.contains(closing.face->state->id);
    }
    if (!locks_free) return;
    const std::size_t reached = reached_closing();
    put_everywhere();
    message::Request during = test::request_of(2, "q/k", test::kQueryQos);
    publisher.face->send_request(during);
    reached_between = reached_closing() - reached;
  });
  closing.face->send_close();
  watcher.primitives->set_on_send(nullptr);

  EXPECT_TRUE(locks_free);
  EXPECT_TRUE(between);
  EXPECT_EQ(reached_between, 0u);
  EXPECT_EQ(withdrawn, static_cast<std::size_t>(kKeys));
  std::vector<message::RequestId> finals;
  for (const auto& sent : publisher.primitives->sent()) {
    if (const auto* f = std::get_if<message::ResponseFinal>(&sent)) finals.push_back(f->rid);
  }
  std::sort(finals.begin(), finals.end());
  EXPECT_EQ(finals, (std::vector<message::RequestId>{1, 2}));
}

// The node's tables closing between two batches of a face's close end that close: the rest of
// the face went with the tables, and the strategies are asked nothing more about it.
TEST(FaceClose, TablesClosedBetweenTwoBatchesEndTheClose) {
  auto node = test::make_node("{mode: 'peer', id: 'a1'}");
  TestNode::Session closing = node->session();
  TestNode::Session watcher = node->session();
  subscribe_many(*closing.face);
  std::size_t withdrawn = 0;
  watcher.primitives->set_on_send([&](const RecordingEPrimitives::Sent& sent) {
    const auto* d = std::get_if<RoutingContext<message::Declare>>(&sent);
    if (d == nullptr || !std::holds_alternative<message::UndeclareSubscriber>(d->msg.body)) return;
    if (withdrawn++ == 0) node->tables()->close();
  });
  const std::weak_ptr<FaceState> weak = closing.face->state;
  closing.face->send_close();
  watcher.primitives->set_on_send(nullptr);
  EXPECT_GT(withdrawn, 0u);
  EXPECT_LT(withdrawn, static_cast<std::size_t>(kKeys));
  const Region region = closing.face->state->region;
  closing = {};
  EXPECT_TRUE(weak.expired());
  auto tables = node->tables()->tables.read();
  EXPECT_EQ(tables->data.root_res->child_count(), 0u);
  // Nothing more was asked of the strategy about the face once its tables had closed.
  EXPECT_TRUE(dynamic_cast<testing::FloodHat&>(*tables->hats[region]).records().closed_faces.empty());
}

// Whatever other sessions do between the batches of a close (declaring and undeclaring on the
// closing face's keys, publishing, querying its queryable, closing themselves): every query
// gets exactly one final reply, and once every face is closed the tree is empty and no face
// is held any more.
TEST(FaceClose, OthersWorkingOnItsKeysDuringABatchedCloseLeaveNothingBehind) {
  auto node = test::make_node("{mode: 'peer', id: 'a1'}");
  constexpr int kNames = 1200;
  constexpr int kShared = 40;
  auto name = [](int i) { return "s/" + std::to_string(i % kShared) + "/" + std::to_string(i); };
  TestNode::Session closing = node->session();
  for (int i = 0; i < kNames; ++i) {
    test::declare(*closing.face, message::DeclareSubscriber{static_cast<message::EntityId>(i), key(name(i))});
  }
  test::declare(*closing.face, message::DeclareQueryable{1, key("s/**"), Info{true, 0}});
  std::vector<TestNode::Session> others;
  for (int n = 0; n < 3; ++n) others.push_back(node->session());
  std::vector<std::weak_ptr<FaceState>> weak{closing.face->state};
  for (const auto& other : others) weak.push_back(other.face->state);

  std::atomic<bool> closed{false};
  std::vector<int> rounds(3, 0);
  std::vector<std::thread> workers;
  for (int n = 0; n < 3; ++n) {
    workers.emplace_back([&, n] {
      Face& face = *others[static_cast<std::size_t>(n)].face;
      // Until the close is done, and at least one round.
      for (int round = 0; round == 0 || !closed.load(); ++round) {
        const int i = (round * 7 + n) % kNames;
        const auto id = static_cast<message::EntityId>(round % 5);
        test::declare(face, message::DeclareSubscriber{id, key(name(i))});
        test::declare(face, message::DeclareToken{id, key(name(i + 1))});
        message::Push put(key(name(i + 2)), message::QoSType::default_qos(), std::nullopt, message::NodeIdType{},
                          message::Put{});
        face.send_push(put, protocol::Reliability::Reliable);
        message::Request request =
            test::request_of(static_cast<message::RequestId>(round), name(i + 3), test::kQueryQos);
        face.send_request(request);
        if (round % 3 == 0) test::declare(face, message::UndeclareSubscriber{id, WireExpr::empty()});
        rounds[static_cast<std::size_t>(n)] = round + 1;
      }
      face.send_close();
    });
  }
  closing.face->send_close();
  closed.store(true);
  for (auto& worker : workers) worker.join();
  for (std::size_t n = 0; n < others.size(); ++n) {
    std::map<message::RequestId, int> finals;
    for (const auto& sent : others[n].primitives->sent()) {
      if (const auto* f = std::get_if<message::ResponseFinal>(&sent)) ++finals[f->rid];
    }
    std::map<message::RequestId, int> expected;
    for (int round = 0; round < rounds[n]; ++round) expected[static_cast<message::RequestId>(round)] = 1;
    EXPECT_EQ(finals, expected) << "session " << n;
  }
  closing = {};
  others.clear();
  {
    auto tables = node->tables()->tables.read();
    EXPECT_EQ(tables->data.root_res->child_count(), 0u);
    EXPECT_TRUE(tables->data.faces.empty());
  }
  for (const auto& w : weak) EXPECT_TRUE(w.expired());
}

TEST(FaceClose, AClosedFaceLeavesNoContextOnAResourceOthersStillUse) {
  // Another session keeps each resource alive; the closed face must not stay on it, or the
  // resource would hold the closed face (and everything it holds) for as long as it lives.
  struct Case {
    const char* name;
    const char* expr;
    message::DeclareBody declared;
    std::optional<message::DeclareBody> undeclared_before_close;
  };
  const std::vector<Case> cases = {
      {"a subscriber", "s/k", message::DeclareSubscriber{1, key("s/k")}, std::nullopt},
      {"a queryable", "q/k", message::DeclareQueryable{1, key("q/k"), Info{true, 0}}, std::nullopt},
      {"a token", "t/k", message::DeclareToken{1, key("t/k")}, std::nullopt},
      {"a subscriber undeclared before the close", "u/k", message::DeclareSubscriber{1, key("u/k")},
       message::UndeclareSubscriber{1, WireExpr::empty()}},
  };
  auto node = test::make_node("{mode: 'peer', id: 'a1'}");
  TestNode::Session keeper = node->session();
  message::EntityId kept_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keep = c.declared;
    std::visit([&](auto& body) {
      if constexpr (requires { body.id; }) body.id = ++kept_id;
    }, keep);
    test::declare(*keeper.face, keep);
    TestNode::Session closing = node->session();
    test::declare(*closing.face, c.declared);
    if (c.undeclared_before_close) test::declare(*closing.face, *c.undeclared_before_close);
    const FaceId id = closing.face->state->id;
    const std::weak_ptr<FaceState> weak = closing.face->state;
    closing.face->send_close();
    closing = {};
    EXPECT_TRUE(weak.expired());
    auto tables = node->tables()->tables.read();
    std::shared_ptr<Resource> res = Resource::get_resource_ref(tables->data.root_res, c.expr);
    ASSERT_NE(res, nullptr);
    EXPECT_FALSE(res->face_ctxs.contains(id));
  }
}

TEST(FaceClose, ATokenOfBSeenOnAIsWithdrawnWhenBsLinkFaceOnAIsClosed) {
  auto a = test::make_node("{mode: 'peer', id: 'a1'}");
  auto b = test::make_node("{mode: 'peer', id: 'b2'}");
  auto ab = testing::link(*a, *b);
  ASSERT_TRUE(ab) << ab.error();
  TestNode::Session on_a = a->session();
  TestNode::Session on_b = b->session();
  message::Interest interest{.id = 1,
                             .mode = message::InterestMode::Future,
                             .options = message::InterestOptions::tokens(),
                             .wire_expr = key("t/**"),
                             .ext_qos = message::QoSType::declare(),
                             .ext_tstamp = std::nullopt,
                             .ext_nodeid = {}};
  on_a.face->send_interest(interest);
  test::declare(*on_b.face, message::DeclareToken{4, key("t/x")});
  TestNode::settle();
  auto tokens = [&] {
    std::vector<message::DeclareBody> out;
    for (const auto& d : on_a.primitives->declares()) {
      if (!std::holds_alternative<message::DeclareFinal>(d.msg.body)) out.push_back(d.msg.body);
    }
    return out;
  }();
  ASSERT_EQ(tokens.size(), 1u);
  const message::EntityId id = std::get<message::DeclareToken>(tokens[0]).id;
  Face on_a_toward_b = (*ab)->face_a();
  on_a_toward_b.send_close();
  const auto after = on_a.primitives->declares();
  ASSERT_FALSE(after.empty());
  const auto* gone = std::get_if<message::UndeclareToken>(&after.back().msg.body);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->id, id);
  ab->reset();
}

}  // namespace
}  // namespace qurel::net::routing
