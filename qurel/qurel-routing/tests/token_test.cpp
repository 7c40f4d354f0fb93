// Liveliness tokens and DeclareFinal: which strategy gets which call for a token with and
// without an interest id, the inter-region filter on token propagation, the undeclaration
// branches, the DeclareFinal checks, and tokens answering an interest across an in-process link.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>

#include "routing_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qurel::net::routing {
namespace {

using ::testing::_;
using ::testing::Return;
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

message::Declare with_interest(message::DeclareBody body, std::optional<message::InterestId> interest_id) {
  message::Declare msg = test::declare_of(std::move(body));
  msg.interest_id = interest_id;
  return msg;
}

bool logged(const log::CaptureSink& sink, log::Level level, std::string_view text) {
  for (const auto& line : sink.lines()) {
    if (line.level == level && line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs `call` while another thread holds the tables write lock: a call that takes the tables
// lock never returns.
void while_tables_are_held(TablesLock& lock, const std::function<void()>& call) {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread holder([&] {
    auto tables = lock.tables.write();
    std::unique_lock guard(mutex);
    held = true;
    cv.notify_all();
    cv.wait(guard, [&] { return done; });
  });
  {
    std::unique_lock guard(mutex);
    cv.wait(guard, [&] { return held; });
  }
  call();
  {
    std::lock_guard guard(mutex);
    done = true;
  }
  cv.notify_all();
  holder.join();
}

// ---- Which strategy gets which call: MockHat in every region of a router.

class TokensPerRegion : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = hats_.build(config_);
    ASSERT_TRUE(built) << built.error();
    gateway_.emplace(std::move(*built));
    ASSERT_TRUE(gateway_->init_hats(nullptr));
    session_ = gateway_->new_session(session_primitives_);
    north_.emplace(test::transport_face(*gateway_, "b1", WhatAmI::Peer, kNorth));
    ASSERT_TRUE(north_->face);
  }
  void TearDown() override {
    north_.reset();
    session_.reset();
    if (gateway_) gateway_->tables()->close();
  }

  MockHat& hat(const Region& region) { return hats_.at(region); }
  TablesLock& lock() { return *gateway_->tables(); }
  void verify() {
    for (const Region& region : kRouterRegions) ::testing::Mock::VerifyAndClearExpectations(&hat(region));
  }
  std::shared_ptr<Resource> lookup(std::string_view expr) {
    auto tables = lock().tables.read();
    return Resource::get_resource_ref(tables->data.root_res, expr);
  }
  void send(Face& face, message::Declare msg) { face.send_declare(msg); }

  test::MockHats hats_;
  config::ExpandedConfig config_ = test::expanded_config("{mode: 'router', id: 'a1'}");
  std::optional<Gateway> gateway_;
  std::shared_ptr<RecordingEPrimitives> session_primitives_ = std::make_shared<RecordingEPrimitives>();
  std::shared_ptr<Face> session_;
  std::optional<test::TransportFace> north_;
};

TEST_F(TokensPerRegion, ATokenWithAnInterestIdFromASouthBoundFaceIsDroppedWithoutLocking) {
  for (const Region& region : kRouterRegions) {
    EXPECT_CALL(hat(region), register_token).Times(0);
    EXPECT_CALL(hat(region), route_current_token).Times(0);
  }
  log::CaptureSink sink;
  while_tables_are_held(lock(), [&] { send(*session_, with_interest(message::DeclareToken{1, key("t/a")}, 3)); });
  EXPECT_TRUE(logged(sink, log::Level::error,
                     "Received token with interest id from south-bound face. This message should only flow "
                     "downstream"));
  EXPECT_EQ(lookup("t/a"), nullptr);
}

TEST_F(TokensPerRegion, ATokenAnsweringAnInterestFollowsWhatTheNorthStrategyFinds) {
  using R = hat::RouteCurrentDeclareResult;
  struct Case {
    const char* name;
    std::function<R()> result;
    bool registered;
    // The region whose strategy gets propagate_current_token (none: no region).
    std::optional<Region> current_to;
    bool propagated;
  };
  auto crumb = [this](message::InterestMode mode, Region region) {
    return [this, mode, region] {
      return R(R::Breadcrumb{hat::CurrentInterest(hat::Remote(session_->state), region, 9, mode)});
    };
  };
  const std::vector<Case> cases = {
      {"current breadcrumb", crumb(message::InterestMode::Current, kSouthPeer), false, kSouthPeer, false},
      {"current and future breadcrumb", crumb(message::InterestMode::CurrentFuture, kLocal), true, kLocal, false},
      {"nothing to do", [] { return R(R::Noop{}); }, false, std::nullopt, false},
      {"no breadcrumb", [] { return R(R::NoBreadcrumb{}); }, true, std::nullopt, true},
  };
  message::EntityId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CALL(hat(kNorth), route_current_token(_, 21, _)).WillOnce(c.result);
    for (const Region& region : kRouterRegions) {
      EXPECT_CALL(hat(region), register_token).Times(region == kNorth && c.registered ? 1 : 0);
      EXPECT_CALL(hat(region), propagate_current_token).Times(c.current_to == region ? 1 : 0);
      EXPECT_CALL(hat(region), propagate_token).Times(c.propagated ? 1 : 0);
    }
    send(*north_->face, with_interest(message::DeclareToken{++id, key("t/b")}, 21));
    verify();
  }
}

TEST_F(TokensPerRegion, AnOrdinaryTokenFromNorthCrossesToLocalOnlyWhenTheFilterLetsIt) {
  struct Case {
    const char* name;
    std::vector<protocol::QurelIdProto> local_gateways;
    bool local_gets_it;
  };
  const std::vector<Case> cases = {
      {"this node is the Local region's greatest gateway", {test::qid("a1"), test::qid("11")}, true},
      {"another gateway is greater", {test::qid("a1"), test::qid("ff")}, false},
  };
  message::EntityId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ON_CALL(hat(kLocal), gateways).WillByDefault(Return(c.local_gateways));
    EXPECT_CALL(hat(kNorth), register_token).Times(1);
    EXPECT_CALL(hat(kNorth), propagate_token).Times(1);
    EXPECT_CALL(hat(kLocal), propagate_token).Times(c.local_gets_it ? 1 : 0);
    EXPECT_CALL(hat(kSouthPeer), propagate_token).Times(1);
    EXPECT_CALL(hat(kSouthClient), propagate_token).Times(1);
    send(*north_->face, with_interest(message::DeclareToken{++id, key("t/c")}, std::nullopt));
    verify();
  }
}

TEST_F(TokensPerRegion, AnUndeclarationWithdrawsTheTokenWhereNoOtherHolderRemains) {
  struct Case {
    const char* name;
    std::vector<Region> holding;
    // Who gets unpropagate_last_non_owned_token; everyone gets unpropagate_token when nobody
    // holds one, nobody anything otherwise.
    std::optional<Region> last;
  };
  const std::vector<Case> cases = {
      {"none left", {}, std::nullopt},
      {"only the face's own region holds one", {kLocal}, std::nullopt},
      {"only a South region holds one", {kSouthPeer}, kSouthPeer},
      {"two regions hold one", {kNorth, kSouthPeer}, std::nullopt},
  };
  message::EntityId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(*session_, with_interest(message::DeclareToken{++id, key("u/v")}, std::nullopt));
    for (const Region& region : kRouterRegions) {
      const bool holds = std::find(c.holding.begin(), c.holding.end(), region) != c.holding.end();
      ON_CALL(hat(region), remote_tokens_of).WillByDefault(Return(holds));
      EXPECT_CALL(hat(region), unpropagate_token).Times(c.holding.empty() ? 1 : 0);
      EXPECT_CALL(hat(region), unpropagate_last_non_owned_token).Times(c.last == region ? 1 : 0);
    }
    send(*session_, with_interest(message::UndeclareToken{id, WireExpr::empty()}, std::nullopt));
    verify();
  }
}

TEST_F(TokensPerRegion, AnUndeclarationNamingNoResourceCreatesItAsksAndPrunesIt) {
  for (const Region& region : kRouterRegions) {
    EXPECT_CALL(hat(region), remote_tokens_of).Times(1);
    EXPECT_CALL(hat(region), unpropagate_token).Times(1);
  }
  send(*session_, with_interest(message::UndeclareToken{77, key("never/declared")}, std::nullopt));
  verify();
  EXPECT_EQ(lookup("never/declared"), nullptr);
}

TEST_F(TokensPerRegion, DeclareFinalIsAcceptedFromNorthOnlyAndReachesTheRequesterThroughItsStrategy) {
  {
    SCOPED_TRACE("no interest id");
    EXPECT_CALL(hat(kNorth), route_declare_final).Times(0);
    log::CaptureSink sink;
    while_tables_are_held(lock(), [&] { send(*north_->face, with_interest(message::DeclareFinal{}, std::nullopt)); });
    EXPECT_TRUE(logged(sink, log::Level::error, "Received DeclareFinal without interest id"));
    verify();
  }
  {
    SCOPED_TRACE("south-bound face");
    EXPECT_CALL(hat(kNorth), route_declare_final).Times(0);
    EXPECT_CALL(hat(kNorth), disable_all_routes).Times(0);
    log::CaptureSink sink;
    send(*session_, with_interest(message::DeclareFinal{}, 4));
    EXPECT_TRUE(logged(sink, log::Level::error, "Received DeclareFinal from south-bound face"));
    verify();
  }
  {
    SCOPED_TRACE("from North, a requester waits");
    EXPECT_CALL(hat(kNorth), disable_all_routes).Times(1);
    EXPECT_CALL(hat(kNorth), route_declare_final(_, 4))
        .WillOnce(Return(hat::DeclareFinalRoute{kLocal, hat::Remote(session_->state), 42}));
    EXPECT_CALL(hat(kLocal), send_declare_final(_, 42, _)).Times(1);
    send(*north_->face, with_interest(message::DeclareFinal{}, 4));
    verify();
    const auto declares = session_primitives_->declares();
    ASSERT_EQ(declares.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<message::DeclareFinal>(declares[0].msg.body));
    EXPECT_EQ(declares[0].msg.interest_id, std::optional<message::InterestId>(42));
  }
}

// ---- Two nodes over an in-process link; on A, the face toward B is upstream.

struct SeenDeclare {
  std::optional<message::InterestId> interest_id;
  message::DeclareBody body;
};

std::vector<SeenDeclare> seen(const RecordingEPrimitives& primitives) {
  std::vector<SeenDeclare> out;
  for (const auto& d : primitives.declares()) out.push_back({d.msg.interest_id, d.msg.body});
  return out;
}

TEST(TokensOverALink, ACurrentFutureTokenInterestSeesPresentAndLaterTokensAndTheirWithdrawal) {
  auto a = test::make_node("{mode: 'peer', id: 'a1'}");
  auto b = test::make_node("{mode: 'peer', id: 'b2'}");
  auto ab = testing::link(*a, *b);
  ASSERT_TRUE(ab) << ab.error();
  testing::mark_upstream(*a->tables(), *(*ab)->face_a().state);
  TestNode::Session on_a = a->session();
  TestNode::Session on_b = b->session();
  test::declare(*on_b.face, message::DeclareToken{1, key("t/one")});
  TestNode::settle();
  const std::size_t before = on_a.primitives->declares().size();

  message::Interest interest{.id = 5,
                             .mode = message::InterestMode::CurrentFuture,
                             .options = message::InterestOptions::tokens(),
                             .wire_expr = key("t/**"),
                             .ext_qos = message::QoSType::declare(),
                             .ext_tstamp = std::nullopt,
                             .ext_nodeid = {}};
  on_a.face->send_interest(interest);
  TestNode::settle();
  std::vector<SeenDeclare> answer = seen(*on_a.primitives);
  answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(before));
  // The current token (from A's own tables, which the test strategy floods, and again from B's
  // answer), always under the same id, then the DeclareFinal.
  ASSERT_GE(answer.size(), 2u);
  const auto* current = std::get_if<message::DeclareToken>(&answer[0].body);
  ASSERT_NE(current, nullptr);
  for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
    const auto* token = std::get_if<message::DeclareToken>(&answer[i].body);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(answer[i].interest_id, std::optional<message::InterestId>(5));
    EXPECT_EQ(token->wire_expr.suffix(), "t/one");
    EXPECT_EQ(token->id, current->id);
  }
  EXPECT_TRUE(std::holds_alternative<message::DeclareFinal>(answer.back().body));
  EXPECT_EQ(answer.back().interest_id, std::optional<message::InterestId>(5));

  test::declare(*on_b.face, message::DeclareToken{2, key("t/two")});
  test::declare(*on_b.face, message::UndeclareToken{1, WireExpr::empty()});
  TestNode::settle();
  std::vector<SeenDeclare> later = seen(*on_a.primitives);
  later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(before + answer.size()));
  ASSERT_EQ(later.size(), 2u);
  const auto* second = std::get_if<message::DeclareToken>(&later[0].body);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->wire_expr.suffix(), "t/two");
  const auto* gone = std::get_if<message::UndeclareToken>(&later[1].body);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->id, current->id);
  ab->reset();
}

}  // namespace
}  // namespace qurel::net::routing
