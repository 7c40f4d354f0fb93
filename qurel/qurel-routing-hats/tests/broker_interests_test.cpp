// The broker's interests: current declarations answered to the requester under the interest's
// id (simple, aggregated, its own tokens), the future part recorded and withdrawn, current
// tokens forwarded from upstream, and the North-only operations.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/resources.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "broker_fixture.hpp"

namespace qurel::net::routing::hat {
namespace {

using namespace test;
using message::DeclareFinal;
using message::DeclareQueryable;
using message::DeclareSubscriber;
using message::DeclareToken;
using message::InterestMode;
using message::InterestOptions;
using message::QueryableInfoType;

const InterestOptions kSubs = InterestOptions::subscribers();
const InterestOptions kAggregateSubs = InterestOptions::subscribers() | InterestOptions::aggregate();

// What the broker emits toward `face` for interest `msg`, called as the core calls it for a
// face of its region (the core itself refuses Current interests other than token ones): the
// current parts by option, the future part recorded, then the DeclareFinal.
std::vector<message::Declare> ask(TestNode& node, const std::shared_ptr<FaceState>& face, message::Interest msg) {
  auto res = msg.wire_expr ? testing::register_resource(*node.tables(), msg.wire_expr->suffix()) : nullptr;
  std::vector<message::Declare> out;
  with_context(node, face, [&](Tables& t, DispatchContext& ctx) {
    broker::Hat& hat = broker_of(t, face->region);
    if (msg.mode != InterestMode::Future) {
      if (msg.options.subscribers_set()) hat.send_current_subscribers(ctx, msg, res, {});
      if (msg.options.queryables_set()) hat.send_current_queryables(ctx, msg, res, {});
      if (msg.options.tokens_set()) hat.send_current_tokens(ctx, msg, res, {});
    }
    if (msg.mode != InterestMode::Current) hat.register_interest(ctx, msg, res);
    hat.send_declare_final(ctx, msg.id, *hat.new_remote(face, 0));
    for (const auto& pending : ctx.sink.pending()) {
      EXPECT_EQ(pending.dst, face->primitives);
      EXPECT_EQ(pending.decl.msg.interest_id, msg.id);
      out.push_back(pending.decl.msg);
    }
  });
  return out;
}

// Records on `face` what the broker's declaration handlers would for a token and a queryable,
// without their propagation.
void hold(TestNode& node, const std::shared_ptr<FaceState>& face, std::string_view token,
          std::optional<std::pair<std::string_view, QueryableInfoType>> qabl = std::nullopt) {
  auto token_res = token.empty() ? nullptr : testing::register_resource(*node.tables(), token);
  auto qabl_res = qabl ? testing::register_resource(*node.tables(), qabl->first) : nullptr;
  with_context(node, face, [&](Tables& t, DispatchContext&) {
    broker::HatFace& hat = broker_of(t, face->region).face_hat(*face);
    if (token_res) hat.remote_tokens.emplace(1, token_res);
    if (qabl_res) hat.remote_qabls.emplace(1, std::pair{qabl_res, qabl->second});
  });
}

TEST(BrokerInterests, CurrentSubscribersAreAnsweredThenFinalized) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session requester = node->session();
  TestNode::Session other = node->session();
  declare(*other.face, DeclareSubscriber{1, key("a/b")});
  declare(*requester.face, DeclareSubscriber{1, key("a/c")});

  const auto current = ask(*node, requester.face->state, interest_of(5, InterestMode::Current, kSubs, "a/**"));
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(std::get<DeclareSubscriber>(current[0].body), (DeclareSubscriber{0, key("a/b")}));
  EXPECT_TRUE(std::holds_alternative<DeclareFinal>(current[1].body));

  // CurrentFuture: a fresh id filed with the interest id, and the interest recorded.
  const auto future = ask(*node, requester.face->state, interest_of(6, InterestMode::CurrentFuture, kSubs, "a/**"));
  ASSERT_EQ(future.size(), 2u);
  EXPECT_EQ(std::get<DeclareSubscriber>(future[0].body), (DeclareSubscriber{1, key("a/b")}));
  EXPECT_TRUE(std::holds_alternative<DeclareFinal>(future[1].body));
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  const broker::HatFace& hat = broker_of(*t, kLocal).face_hat(*requester.face->state);
  ASSERT_TRUE(hat.remote_interests.contains(6));
  const auto* filed = hat.local_subs.simple(Resource::get_resource_ref(t->data.root_res, "a/b"));
  ASSERT_NE(filed, nullptr);
  EXPECT_EQ(filed->interests, (std::set<std::uint32_t>{6}));
  EXPECT_FALSE(hat.remote_interests.contains(5));
}

TEST(BrokerInterests, AggregateInterestsNameTheirOwnKey) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session requester = node->session();
  TestNode::Session other = node->session();
  declare(*other.face, DeclareSubscriber{1, key("a/b")});
  declare(*other.face, DeclareSubscriber{2, key("a/c")});
  declare(*other.face, DeclareSubscriber{3, key("b/x")});

  const std::shared_ptr<FaceState>& face = requester.face->state;
  EXPECT_EQ(bodies<DeclareSubscriber>(ask(*node, face, interest_of(1, InterestMode::Current, kAggregateSubs, "a/**"))),
            (std::vector{DeclareSubscriber{0, key("a/**")}}));
  EXPECT_TRUE(
      bodies<DeclareSubscriber>(ask(*node, face, interest_of(2, InterestMode::Current, kAggregateSubs, "none/**")))
          .empty());
  EXPECT_TRUE(
      bodies<DeclareSubscriber>(ask(*node, face, interest_of(3, InterestMode::Current, kAggregateSubs, std::nullopt)))
          .empty());
  // b/x is filed as a simple declaration (id 1, not sent), the aggregate declared under id 2.
  EXPECT_EQ(
      bodies<DeclareSubscriber>(ask(*node, face, interest_of(4, InterestMode::CurrentFuture, kAggregateSubs, "b/**"))),
      (std::vector{DeclareSubscriber{2, key("b/**")}}));
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  const broker::HatFace& hat = broker_of(*t, kLocal).face_hat(*requester.face->state);
  const auto* simple = hat.local_subs.simple(Resource::get_resource_ref(t->data.root_res, "b/x"));
  ASSERT_NE(simple, nullptr);
  EXPECT_EQ(simple->id, 1u);
  EXPECT_TRUE(simple->interests.empty());
}

TEST(BrokerInterests, CurrentTokensIncludeTheRequestersOwnAndQueryablesMerge) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session requester = node->session();
  TestNode::Session b = node->session();
  TestNode::Session c = node->session();
  declare(*requester.face, DeclareSubscriber{1, key("a/s")});
  hold(*node, requester.face->state, "a/t", std::pair{"a/own", QueryableInfoType{true, 0}});
  hold(*node, b.face->state, "", std::pair{"a/q", QueryableInfoType{true, 2}});
  hold(*node, c.face->state, "", std::pair{"a/q", QueryableInfoType{false, 1}});

  const auto got =
      ask(*node, requester.face->state, interest_of(8, InterestMode::Current, InterestOptions::all(), "a/**"));
  EXPECT_TRUE(bodies<DeclareSubscriber>(got).empty());
  EXPECT_EQ(bodies<DeclareQueryable>(got), (std::vector{DeclareQueryable{0, key("a/q"), QueryableInfoType{true, 2}}}));
  EXPECT_EQ(bodies<DeclareToken>(got), (std::vector{DeclareToken{0, key("a/t")}}));
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::holds_alternative<DeclareFinal>(got.back().body));
}

TEST(BrokerInterests, RegisteringAndWithdrawingTheFuturePart) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session first = node->session();
  TestNode::Session second = node->session();
  auto res = testing::register_resource(*node->tables(), "a/**");
  auto other = testing::register_resource(*node->tables(), "b/**");
  log::CaptureSink capture;
  const auto final_of = [](message::InterestId id) {
    return interest_of(id, InterestMode::Final, InterestOptions(0), std::nullopt);
  };

  with_context(*node, first.face->state, [&](Tables& t, DispatchContext& ctx) {
    broker::Hat& hat = broker_of(t, kLocal);
    hat.register_interest(ctx, interest_of(1, InterestMode::Future, InterestOptions(0x02), "a/**"), res);
    hat.register_interest(ctx, interest_of(1, InterestMode::Future, InterestOptions::queryables(), "b/**"), other);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::interests", "Interest ids cannot be re-used"));
    EXPECT_EQ(hat.face_hat(*first.face->state).remote_interests.at(1),
              (RemoteInterest{res, kSubs, InterestMode::Future}));
  });
  with_context(*node, second.face->state, [&](Tables& t, DispatchContext& ctx) {
    // Option bits outside K, S, Q, T and A do not make an interest differ.
    broker_of(t, kLocal).register_interest(ctx, interest_of(3, InterestMode::Future, InterestOptions(0x12), "a/**"),
                                           res);
    EXPECT_EQ(broker_of(t, kLocal).remote_interests(t.data).size(), 1u);
  });
  with_context(*node, first.face->state, [&](Tables& t, DispatchContext& ctx) {
    EXPECT_EQ(broker_of(t, kLocal).unregister_interest(ctx, final_of(1)), std::nullopt);
    EXPECT_EQ(broker_of(t, kLocal).unregister_interest(ctx, final_of(1)), std::nullopt);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::interests", "Unknown interest"));
  });
  with_context(*node, second.face->state, [&](Tables& t, DispatchContext& ctx) {
    EXPECT_EQ(broker_of(t, kLocal).unregister_interest(ctx, final_of(3)),
              (RemoteInterest{res, kSubs, InterestMode::Future}));
    EXPECT_TRUE(broker_of(t, kLocal).remote_interests(t.data).empty());
    EXPECT_TRUE(ctx.sink.empty());
  });
}

TEST(BrokerInterests, CurrentTokensFromUpstreamReachTheRequesterOnce) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session requester = node->session();
  auto res = testing::register_resource(*node->tables(), "a/t");
  log::set_filter("info,qurel::net::routing::hat::broker::interests=debug");
  struct Case {
    InterestMode mode;
    std::vector<DeclareToken> sent;
    bool already;
  };
  const Case cases[] = {
      {InterestMode::CurrentFuture, {DeclareToken{1, key("a/t")}}, true},
      {InterestMode::Current, {DeclareToken{0, key("a/t")}, DeclareToken{0, key("a/t")}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    log::CaptureSink capture;
    with_context(*node, requester.face->state, [&](Tables& t, DispatchContext& ctx) {
      broker::Hat& hat = broker_of(t, kLocal);
      hat.face_hat(*requester.face->state).local_tokens.clear();
      const CurrentInterest forwarded(Remote(requester.face->state), kLocal, 7, c.mode);
      hat.propagate_current_token(ctx, res, forwarded);
      hat.propagate_current_token(ctx, res, forwarded);
      std::vector<DeclareToken> sent;
      for (const auto& pending : ctx.sink.pending()) {
        EXPECT_EQ(pending.dst, requester.face->state->primitives);
        EXPECT_EQ(pending.decl.msg.interest_id, 7u);
        sent.push_back(std::get<DeclareToken>(pending.decl.msg.body));
      }
      EXPECT_EQ(sent, c.sent);
    });
    EXPECT_EQ(logged(capture, "qurel::net::routing::hat::broker::interests", "Already propagated"), c.already);
  }
  log::reload_filter_from_env();
}

TEST(BrokerInterestsDeathTest, NorthOnlyOperationsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  // Other threads run (the node's delivery thread, the pools): fork only a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(with_context(*node, session.face->state,
                            [&](Tables& t, DispatchContext& ctx) { broker_of(t, kLocal).route_declare_final(ctx, 1); }),
               "internal error: entered unreachable code: north-bound broker hat");
}

}  // namespace
}  // namespace qurel::net::routing::hat
