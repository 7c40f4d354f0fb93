// Interests: which faces may send which interest, key-expression interests, the answers of the
// requester's strategy, the end of an interest, and current interests forwarded upstream that
// wait for the upstream DeclareFinal or the interests timeout.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/net/testing/resources.hpp>

#include "routing_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qurel::net::routing {
namespace {

using ::testing::_;
using ::testing::Field;
using ::testing::Return;
using message::InterestMode;
using message::InterestOptions;
using message::Mapping;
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
using test::transport_face;
using test::TransportFace;

constexpr std::uint8_t K = InterestOptions::kKeyExprs, S = InterestOptions::kSubscribers,
                       Q = InterestOptions::kQueryables, T = InterestOptions::kTokens,
                       A = InterestOptions::kAggregate;

message::Interest interest_of(message::InterestId id, InterestMode mode, std::uint8_t options,
                              std::optional<WireExpr> wire = std::nullopt) {
  return message::Interest{.id = id,
                           .mode = mode,
                           .options = InterestOptions(options),
                           .wire_expr = std::move(wire),
                           .ext_qos = message::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = {}};
}

void send(Face& face, message::Interest msg) { face.send_interest(msg); }

// The interest ids of the DeclareFinals `primitives` was given, in order.
std::vector<message::InterestId> finals_sent(const RecordingEPrimitives& primitives) {
  std::vector<message::InterestId> ids;
  for (const auto& d : primitives.declares()) {
    if (std::holds_alternative<message::DeclareFinal>(d.msg.body)) ids.push_back(d.msg.interest_id.value_or(0));
  }
  return ids;
}

std::vector<RoutingContext<message::Interest>> routed_interests(const RecordingEPrimitives& primitives) {
  std::vector<RoutingContext<message::Interest>> out;
  for (const auto& sent : primitives.sent()) {
    if (const auto* i = std::get_if<RoutingContext<message::Interest>>(&sent)) out.push_back(*i);
  }
  return out;
}

std::vector<std::string> lines_at(const log::CaptureSink& sink, log::Level level) {
  std::vector<std::string> out;
  for (const auto& line : sink.lines()) {
    if (line.level == level) out.push_back(line.text);
  }
  return out;
}

// ---- Which strategy gets which call: MockHat in every region of a router.

class InterestsPerRegion : public test::MockedGateway {
 protected:
  void SetUp() override {
    MockedGateway::SetUp();
    if (!HasFatalFailure()) session_ = session(session_primitives_);
  }
  void TearDown() override {
    session_.reset();
    MockedGateway::TearDown();
  }

  void verify() {
    for (const Region& region : kRouterRegions) ::testing::Mock::VerifyAndClearExpectations(&hat(region));
  }
  bool key_interest_of(const FaceState& face, message::InterestId id) {
    auto tables = gateway_->tables()->tables.read();
    return face.remote_key_interests.contains(id);
  }

  std::shared_ptr<RecordingEPrimitives> session_primitives_ = std::make_shared<RecordingEPrimitives>();
  std::shared_ptr<Face> session_;
};

TEST_F(InterestsPerRegion, WhoMaySendWhichInterest) {
  struct Case {
    const char* name;
    Region region;
    WhatAmI role;  // Client in the Local region: the session face
    InterestMode mode;
    std::uint8_t options;
    // The options routed north; none: the interest is dropped.
    std::optional<std::uint8_t> routed;
    std::optional<std::pair<log::Level, std::string>> logged;
  };
  const std::string non_peer = "Ignoring interest from non-peer north-bound face (illegal)";
  const std::string router = "Ignoring interest from router (unsupported)";
  const std::string current_tokens = "Current interests may only refer to tokens (illegal)";
  const std::vector<Case> cases = {
      {"client in North", kNorth, WhatAmI::Client, InterestMode::Future, S, std::nullopt,
       std::pair(log::Level::error, non_peer)},
      {"router in North", kNorth, WhatAmI::Router, InterestMode::Future, S, std::nullopt,
       std::pair(log::Level::error, non_peer)},
      {"peer in North loses the aggregate option", kNorth, WhatAmI::Peer, InterestMode::CurrentFuture, S | A,
       std::uint8_t{S}, std::pair(log::Level::warn, std::string("Ignoring aggregate interest option from peer (unsupported)"))},
      {"router in Local", kLocal, WhatAmI::Router, InterestMode::Future, S, std::nullopt,
       std::pair(log::Level::warn, router)},
      {"router in South", kSouthClient, WhatAmI::Router, InterestMode::Future, S, std::nullopt,
       std::pair(log::Level::warn, router)},
      {"client in South keeps the aggregate option", kSouthClient, WhatAmI::Client, InterestMode::Future, S | A,
       std::uint8_t(S | A), std::nullopt},
      {"tokens with aggregate", kLocal, WhatAmI::Client, InterestMode::Future, T | A, std::uint8_t{T},
       std::pair(log::Level::error, std::string("Ignoring aggregate interest option for tokens (illegal)"))},
      {"current subscribers", kLocal, WhatAmI::Client, InterestMode::Current, S, std::nullopt,
       std::pair(log::Level::error, current_tokens)},
      {"current queryables", kLocal, WhatAmI::Client, InterestMode::Current, Q, std::nullopt,
       std::pair(log::Level::error, current_tokens)},
      {"current tokens and subscribers", kLocal, WhatAmI::Client, InterestMode::Current, T | S, std::nullopt,
       std::pair(log::Level::error, current_tokens)},
      {"current of nothing", kLocal, WhatAmI::Client, InterestMode::Current, 0, std::nullopt,
       std::pair(log::Level::error, current_tokens)},
      {"current tokens and key expressions", kLocal, WhatAmI::Client, InterestMode::Current, T | K,
       std::uint8_t(T | K), std::nullopt},
  };
  message::InterestId id = 0;
  std::vector<TransportFace> faces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<RecordingEPrimitives> primitives = session_primitives_;
    Face* face = session_.get();
    if (!(c.region == kLocal && c.role == WhatAmI::Client)) {
      faces.push_back(transport_face(*gateway_, fmt::format("b{}", faces.size() + 1), c.role, c.region));
      ASSERT_TRUE(faces.back().face);
      face = &*faces.back().face;
      primitives = faces.back().primitives;
    }
    const std::size_t before = finals_sent(*primitives).size();
    EXPECT_CALL(hat(kNorth), route_interest(_, Field(&message::Interest::options, InterestOptions(c.routed.value_or(0))), _, _))
        .Times(c.routed ? 1 : 0);
    log::CaptureSink sink;
    send(*face, interest_of(++id, c.mode, c.options, key("i/**")));
    verify();
    std::vector<std::string> logged = lines_at(sink, log::Level::error);
    for (auto& line : lines_at(sink, log::Level::warn)) logged.push_back(line);
    if (c.logged) {
      const std::vector<std::string> at_level = lines_at(sink, c.logged->first);
      EXPECT_TRUE(std::any_of(at_level.begin(), at_level.end(),
                              [&](const std::string& l) { return l.find(c.logged->second) != std::string::npos; }))
          << c.logged->second;
    } else {
      EXPECT_TRUE(logged.empty()) << logged.front();
    }
    // An accepted interest is answered (no strategy waits upstream); a dropped one is not.
    const std::vector<message::InterestId> finals = finals_sent(*primitives);
    EXPECT_EQ(finals.size() - before, c.routed ? 1u : 0u);
    EXPECT_FALSE(key_interest_of(*face->state, id));
  }
}

TEST_F(InterestsPerRegion, AKeyInterestWithAnUnknownScopeRegistersNothingAndIsNotAnswered) {
  EXPECT_CALL(hat(kNorth), route_interest).Times(0);
  for (const Region& region : kRouterRegions) EXPECT_CALL(hat(region), register_interest).Times(0);
  log::CaptureSink sink;
  send(*session_, interest_of(3, InterestMode::CurrentFuture, K | T, WireExpr(9, "/x", Mapping::Sender)));
  const std::vector<std::string> errors = lines_at(sink, log::Level::error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], session_->state->to_string() + " Declare keyexpr interest with unknown scope 9!");
  EXPECT_EQ(errors[1].rfind("Unknown wire expr", 0), 0u) << errors[1];
  EXPECT_FALSE(key_interest_of(*session_->state, 3));
  EXPECT_EQ(session_primitives_->size(), 0u);
}

TEST_F(InterestsPerRegion, KeyInterestsAreKeptUntilTheirFinalWhichEndsUpstreamOnlyWhatTheStrategyKnew) {
  send(*session_, interest_of(1, InterestMode::Future, K | S, key("k/**")));
  send(*session_, interest_of(2, InterestMode::CurrentFuture, K | T));
  {
    auto tables = gateway_->tables()->tables.read();
    const auto& keys = session_->state->remote_key_interests;
    ASSERT_TRUE(keys.contains(1) && keys.contains(2));
    ASSERT_NE(keys.at(1), nullptr);
    EXPECT_EQ(keys.at(1)->expr(), "k/**");
    EXPECT_EQ(keys.at(2), nullptr);
  }
  // The Local strategy knows interest 1 (registered); a Final for 5, unknown, reaches no North
  // strategy.
  EXPECT_CALL(hat(kNorth), route_interest_final(_, Field(&message::Interest::id, 1u), _)).Times(1);
  send(*session_, interest_of(1, InterestMode::Final, 0));
  send(*session_, interest_of(5, InterestMode::Final, 0));
  verify();
  EXPECT_FALSE(key_interest_of(*session_->state, 1));
  EXPECT_TRUE(key_interest_of(*session_->state, 2));
  // A Final whose interest the strategy no longer holds still removes the key interest.
  ON_CALL(hat(kLocal), unregister_interest).WillByDefault(Return(std::nullopt));
  EXPECT_CALL(hat(kNorth), route_interest_final).Times(0);
  send(*session_, interest_of(2, InterestMode::Final, 0));
  verify();
  EXPECT_FALSE(key_interest_of(*session_->state, 2));
}

TEST_F(InterestsPerRegion, TheNorthStrategysResultDecidesWhenTheRequesterGetsItsDeclareFinal) {
  struct Case {
    const char* name;
    InterestMode mode;
    hat::RouteInterestResult result;
    bool final_now;
  };
  const std::vector<Case> cases = {
      {"future, resolved", InterestMode::Future, hat::RouteInterestResult::ResolvedCurrentInterest, true},
      {"current, resolved", InterestMode::Current, hat::RouteInterestResult::ResolvedCurrentInterest, true},
      {"current and future, waiting upstream", InterestMode::CurrentFuture, hat::RouteInterestResult::Noop, false},
  };
  message::InterestId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_CALL(hat(kNorth), route_interest).WillOnce(Return(c.result));
    EXPECT_CALL(hat(kLocal), register_interest).Times(c.mode == InterestMode::Current ? 0 : 1);
    EXPECT_CALL(hat(kLocal), send_declare_final(_, id + 1, _)).Times(c.final_now ? 1 : 0);
    send(*session_, interest_of(++id, c.mode, T));
    verify();
    EXPECT_EQ(finals_sent(*session_primitives_).size(), c.final_now ? 1u : 0u);
    session_primitives_ = std::make_shared<RecordingEPrimitives>();
    session_ = gateway_->new_session(session_primitives_);
  }
}

TEST_F(InterestsPerRegion, CurrentAnswersGatherTheMatchesOfTheOtherRegions) {
  std::shared_ptr<Resource> in_north = testing::register_resource(*gateway_->tables(), "c/n");
  std::shared_ptr<Resource> in_south = testing::register_resource(*gateway_->tables(), "c/s");
  std::shared_ptr<Resource> own = testing::register_resource(*gateway_->tables(), "c/l");
  ON_CALL(hat(kNorth), remote_subscribers_matching)
      .WillByDefault(Return(ResourceMap<hat::SubscriberInfo>{{in_north, {}}}));
  ON_CALL(hat(kSouthPeer), remote_subscribers_matching)
      .WillByDefault(Return(ResourceMap<hat::SubscriberInfo>{{in_south, {}}}));
  ON_CALL(hat(kLocal), remote_subscribers_matching).WillByDefault(Return(ResourceMap<hat::SubscriberInfo>{{own, {}}}));
  ON_CALL(hat(kSouthClient), remote_tokens_matching).WillByDefault(Return(ResourceSet{in_south}));
  std::vector<std::string> subscribers, tokens;
  EXPECT_CALL(hat(kLocal), send_current_subscribers)
      .WillOnce([&](DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>& res,
                    const ResourceMap<hat::SubscriberInfo>& others) {
        EXPECT_EQ(res->expr(), "c/**");
        for (const auto& [r, info] : others) subscribers.push_back(r->expr());
      });
  EXPECT_CALL(hat(kLocal), send_current_tokens)
      .WillOnce([&](DispatchContext&, const message::Interest&, const std::shared_ptr<Resource>&,
                    const ResourceSet& others) {
        for (const auto& r : others) tokens.push_back(r->expr());
      });
  EXPECT_CALL(hat(kLocal), send_current_queryables).Times(0);
  send(*session_, interest_of(4, InterestMode::CurrentFuture, S | T, key("c/**")));
  verify();
  std::sort(subscribers.begin(), subscribers.end());
  EXPECT_EQ(subscribers, (std::vector<std::string>{"c/n", "c/s"}));
  EXPECT_EQ(tokens, std::vector<std::string>{"c/s"});
}

// ---- Current interests forwarded on two upstream faces, with the test strategy.

// Signals every send of the recorder it watches.
class SendWaiter {
 public:
  explicit SendWaiter(RecordingEPrimitives& primitives) : primitives_(primitives) {
    primitives.set_on_send([this](const RecordingEPrimitives::Sent&) {
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    });
  }
  // Waits until `done` holds for the recorder.
  template <class Pred>
  void wait(Pred done) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done(primitives_); });
  }

 private:
  RecordingEPrimitives& primitives_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

class ForwardedInterests : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = test::make_node("{mode: 'peer', id: 'a1', routing: {interests: {timeout: 150}}}");
    ASSERT_TRUE(node_);
    session_ = node_->session();
    waiter_.emplace(*session_.primitives);
    for (const char* qid : {"b2", "c3"}) {
      upstream_.push_back(transport_face(node_->gateway(), qid, WhatAmI::Peer, kNorth));
      ASSERT_TRUE(upstream_.back().face);
      testing::mark_upstream(*node_->tables(), *upstream_.back().face->state);
    }
  }

  // The id the interest was forwarded under on upstream face `i` (its last Interest).
  message::InterestId forwarded_id(std::size_t i) {
    return routed_interests(*upstream_[i].primitives).back().msg.id;
  }
  void declare_final_from(std::size_t i, message::InterestId id) {
    message::Declare msg = test::declare_of(message::DeclareFinal{});
    msg.interest_id = id;
    upstream_[i].face->send_declare(msg);
  }

  // First, so that it outlives every send that may signal it.
  std::optional<SendWaiter> waiter_;
  std::unique_ptr<TestNode> node_;
  TestNode::Session session_;
  std::vector<TransportFace> upstream_;
};

TEST_F(ForwardedInterests, TheRequesterGetsOneDeclareFinalAfterBothUpstreamAnswers) {
  send(*session_.face, interest_of(7, InterestMode::CurrentFuture, T, key("t/**")));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto sent = routed_interests(*upstream_[i].primitives);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.mode, InterestMode::CurrentFuture);
    EXPECT_EQ(sent[0].msg.options, InterestOptions(T));
    EXPECT_TRUE(sent[0].msg.wire_expr.has_value());
    EXPECT_EQ(sent[0].full_expr, std::optional<std::string>("t/**"));
  }
  EXPECT_TRUE(finals_sent(*session_.primitives).empty());
  declare_final_from(0, forwarded_id(0));
  EXPECT_TRUE(finals_sent(*session_.primitives).empty());
  declare_final_from(1, forwarded_id(1));
  EXPECT_EQ(finals_sent(*session_.primitives), std::vector<message::InterestId>{7});
  // A repeated DeclareFinal finds nothing pending.
  declare_final_from(1, forwarded_id(1));
  EXPECT_EQ(finals_sent(*session_.primitives).size(), 1u);
  for (const TransportFace& up : upstream_) EXPECT_TRUE(node_->tables()->ctrl_lock.lock()->empty(up.face->state->id));
  {
    auto tables = node_->tables()->tables.read();
    for (const TransportFace& up : upstream_) {
      const auto& local = up.face->state->local_interests;
      ASSERT_EQ(local.size(), 1u);
      EXPECT_TRUE(local.begin()->second.finalized);
    }
  }
  // The Final goes upstream under each face's own id.
  send(*session_.face, interest_of(7, InterestMode::Final, 0));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto sent = routed_interests(*upstream_[i].primitives);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].msg.mode, InterestMode::Final);
    EXPECT_EQ(sent[1].msg.id, sent[0].msg.id);
  }
}

TEST_F(ForwardedInterests, TheInterestLeavesUpstreamOnlyOnceTheRequesterHoldsTheLocalAnswer) {
  // An upstream side may answer as soon as the interest reaches it; its DeclareFinal must not
  // overtake the current token this node answers itself.
  TestNode::Session holder = node_->session();
  test::declare(*holder.face, message::DeclareToken{1, key("t/one")});
  struct AtSend {
    // Current tokens the requester had under its interest id.
    std::size_t tokens_seen = 0;
    bool routing_unlocked = false;
  };
  std::vector<std::optional<AtSend>> at_send(upstream_.size());
  for (std::size_t i = 0; i < upstream_.size(); ++i) {
    upstream_[i].primitives->set_on_send([&, i](const RecordingEPrimitives::Sent& sent) {
      if (!std::holds_alternative<RoutingContext<message::Interest>>(sent)) return;
      AtSend seen;
      for (const auto& d : session_.primitives->declares()) {
        const bool answer = d.msg.interest_id == std::optional<message::InterestId>(6);
        if (answer && std::holds_alternative<message::DeclareToken>(d.msg.body)) ++seen.tokens_seen;
      }
      seen.routing_unlocked = node_->tables()->ctrl_lock.try_lock().has_value();
      at_send[i] = seen;
    });
  }
  send(*session_.face, interest_of(6, InterestMode::CurrentFuture, T, key("t/**")));
  for (std::size_t i = 0; i < upstream_.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(at_send[i].has_value());
    EXPECT_EQ(at_send[i]->tokens_seen, 1u);
    EXPECT_TRUE(at_send[i]->routing_unlocked);
  }
}

TEST_F(ForwardedInterests, WithoutUpstreamAnswersBothTimeoutsWarnAndTheRequesterGetsOneDeclareFinal) {
  log::CaptureSink sink;
  send(*session_.face, interest_of(8, InterestMode::Current, T));
  waiter_->wait([](const RecordingEPrimitives& p) { return !finals_sent(p).empty(); });
  std::vector<std::string> warnings;
  for (const auto& line : lines_at(sink, log::Level::warn)) {
    if (line.find("Didn't receive DeclareFinal") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string head = fmt::format("{}:{} Didn't receive DeclareFinal for interest ",
                                         upstream_[i].face->state->to_string(), forwarded_id(i));
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                            [&](const std::string& w) { return w.rfind(head, 0) == 0; }))
        << head;
  }
  EXPECT_NE(warnings[0].find(":8: Timeout(150ms)!"), std::string::npos) << warnings[0];
  // Answers after the timeout find nothing.
  declare_final_from(0, forwarded_id(0));
  declare_final_from(1, forwarded_id(1));
  EXPECT_EQ(finals_sent(*session_.primitives), std::vector<message::InterestId>{8});
}

TEST_F(ForwardedInterests, OneUpstreamAnswerAndOneTimeoutGiveOneDeclareFinal) {
  send(*session_.face, interest_of(9, InterestMode::Current, T));
  declare_final_from(1, forwarded_id(1));
  EXPECT_TRUE(finals_sent(*session_.primitives).empty());
  waiter_->wait([](const RecordingEPrimitives& p) { return !finals_sent(p).empty(); });
  declare_final_from(0, forwarded_id(0));
  EXPECT_EQ(finals_sent(*session_.primitives), std::vector<message::InterestId>{9});
}

}  // namespace
}  // namespace qurel::net::routing
