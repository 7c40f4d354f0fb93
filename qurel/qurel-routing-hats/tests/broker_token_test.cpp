// The broker's liveliness tokens (told to faces that asked, the declaring face included, and
// withdrawn by id or by key), and a whole node through its sessions only: three sessions and an
// attached client node over an in-process link, every kind of traffic through the brokers,
// until the link goes.
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/flood_hat.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/task/task_controller.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "broker_fixture.hpp"

namespace qurel::net::routing::hat {
namespace {

using namespace test;
using message::DeclareFinal;
using message::DeclareSubscriber;
using message::DeclareToken;
using message::InterestMode;
using message::InterestOptions;
using message::UndeclareToken;

// What `ctx`'s sink holds toward `face`, in order.
std::vector<message::DeclareBody> pending_to(const DispatchContext& ctx, const std::shared_ptr<FaceState>& face) {
  std::vector<message::DeclareBody> out;
  for (const auto& pending : ctx.sink.pending()) {
    if (pending.dst == face->primitives) out.push_back(pending.decl.msg.body);
  }
  return out;
}

TEST(BrokerTokens, TheDeclaringFaceThatAskedLearnsOfItsOwnToken) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session watcher = node->session();
  TestNode::Session deaf = node->session();
  interest(*watcher.face, 1, InterestMode::Future, InterestOptions::tokens(), "l/**");

  declare(*watcher.face, DeclareToken{5, key("l/a")});
  EXPECT_EQ(bodies<DeclareToken>(declares(*watcher.primitives)), (std::vector{DeclareToken{1, key("l/a")}}));
  declare(*watcher.face, UndeclareToken{5, message::WireExpr::empty()});
  EXPECT_EQ(bodies<UndeclareToken>(declares(*watcher.primitives)),
            (std::vector{UndeclareToken{1, message::WireExpr::empty()}}));
  // A face without a token interest is never told, even of the only other face's token.
  declare(*watcher.face, DeclareToken{6, key("l/b")});
  EXPECT_TRUE(bodies<DeclareToken>(declares(*deaf.primitives)).empty());

  auto res = testing::register_resource(*node->tables(), "l/b");
  with_context(*node, watcher.face->state, [&](Tables& t, DispatchContext& ctx) {
    broker_of(t, kLocal).propagate_token(ctx, res);
    EXPECT_TRUE(ctx.sink.empty());
  });
}

TEST(BrokerTokens, WithdrawalByIdByKeyOrNotAtAll) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session holder = node->session();
  TestNode::Session told = node->session();
  TestNode::Session asking = node->session();
  TestNode::Session neither = node->session();
  TestNode::Session second = node->session();
  auto res = testing::register_resource(*node->tables(), "l/x");
  hold_interest(*node, asking.face->state, 1, InterestOptions::tokens(), "l/**");
  with_context(*node, holder.face->state, [&](Tables& t, DispatchContext& ctx) {
    broker::Hat& hat = broker_of(t, kLocal);
    hat.register_token(ctx, 1, res, 0);
    hat.face_hat(*told.face->state).local_tokens.emplace(res, 7);

    hat.unpropagate_token(ctx, res);
    EXPECT_EQ(pending_to(ctx, told.face->state),
              (std::vector<message::DeclareBody>{UndeclareToken{7, message::WireExpr::empty()}}));
    EXPECT_EQ(pending_to(ctx, asking.face->state), (std::vector<message::DeclareBody>{UndeclareToken{0, key("l/x")}}));
    EXPECT_TRUE(pending_to(ctx, neither.face->state).empty());
    EXPECT_TRUE(pending_to(ctx, holder.face->state).empty());
  });
  with_context(*node, second.face->state, [&](Tables& t, DispatchContext& ctx) {
    broker::Hat& hat = broker_of(t, kLocal);
    hat.register_token(ctx, 1, res, 0);
    hat.unpropagate_last_non_owned_token(ctx, res);
    EXPECT_TRUE(ctx.sink.empty());
  });
}

TEST(BrokerTokens, UndeclaringDuplicatedUnknownAndReusedIds) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  TestNode::Session session = node->session();
  const std::shared_ptr<FaceState>& face = session.face->state;
  auto res = testing::register_resource(*node->tables(), "l/a");
  auto other = testing::register_resource(*node->tables(), "l/b");
  log::set_filter("info,qurel::net::routing::hat::broker::token=debug");
  log::CaptureSink capture;
  with_context(*node, face, [&](Tables& t, DispatchContext& ctx) {
    broker::Hat& hat = broker_of(t, kLocal);
    const auto mark = [&](const std::shared_ptr<Resource>& r) { return (*r->face_ctxs.get(face->id))->token; };
    hat.register_token(ctx, 1, res, 0);
    hat.register_token(ctx, 2, res, 0);
    EXPECT_EQ(hat.unregister_token(ctx, 1, nullptr, 0), nullptr);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::token", "Duplicated token id=1 res=l/a"));
    EXPECT_TRUE(mark(res));
    EXPECT_EQ(hat.unregister_token(ctx, 2, nullptr, 0), res);
    EXPECT_FALSE(mark(res));
    EXPECT_EQ(hat.unregister_token(ctx, 2, nullptr, 0), nullptr);
    EXPECT_TRUE(logged(capture, "qurel::net::routing::hat::broker::token", "Unknown token id=2"));

    // An id declared again on another resource replaces it; the first keeps the face's mark.
    hat.register_token(ctx, 3, res, 0);
    hat.register_token(ctx, 3, other, 0);
    EXPECT_EQ(hat.face_hat(*face).remote_tokens.at(3), other);
    EXPECT_TRUE(mark(res));
    EXPECT_TRUE(mark(other));
  });
  log::reload_filter_from_env();
}

TEST(BrokerTokens, SourcesListTheHoldingClients) {
  auto node = broker_node();
  ASSERT_TRUE(node);
  auto c1 = attached_client(*node, "c1");
  auto c2 = attached_client(*node, "c2");
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(c1->inject(declare_of(DeclareToken{1, key("l/a")})));
  ASSERT_TRUE(c1->inject(declare_of(DeclareToken{2, key("l/a")})));
  ASSERT_TRUE(c2->inject(declare_of(DeclareToken{1, key("l/a")})));
  auto t = node->tables()->tables.read(kTablesLockPoisoned);
  const ResourceMap<Sources> sources = broker_of(*t, kSouthClient).sourced_tokens(t->data);
  ASSERT_EQ(sources.size(), 1u);
  const protocol::QurelIdProto q1 = c1->state()->qid, q2 = c2->state()->qid;
  EXPECT_EQ(sources.begin()->second, (Sources{.routers = {}, .peers = {}, .clients = {q1, q1, q2}}));
}

// ---- A whole node through its sessions only.

TEST(BrokerNode, SessionsAndAnAttachedClientThroughTheBrokers) {
  auto node = broker_node();
  auto client = TestNode::create("{mode: 'client', id: 'c1'}");
  ASSERT_TRUE(node && client);
  auto wire = testing::link(*node, **client,
                            {.a = {.region = kSouthClient, .bound = protocol::Bound::South, .ingress = nullptr},
                             .b = {.region = kNorth, .bound = protocol::Bound::North, .ingress = nullptr}});
  ASSERT_TRUE(wire);
  testing::mark_upstream(*(*client)->tables(), *(*wire)->face_b().state);
  TestNode::Session s1 = node->session();
  TestNode::Session s2 = node->session();
  TestNode::Session s3 = node->session();
  TestNode::Session remote = (*client)->session();

  // Liveliness, future part: s3 asks before the client's token exists.
  interest(*s3.face, 1, InterestMode::CurrentFuture, InterestOptions::tokens(), "l/**");
  declare(*remote.face, DeclareSubscriber{1, key("p/k")});
  declare(*remote.face, message::DeclareQueryable{1, key("q/k"), message::QueryableInfoType{true, 0}});
  declare(*remote.face, DeclareToken{1, key("l/c")});
  TestNode::settle();
  EXPECT_EQ(bodies<DeclareToken>(declares(*s3.primitives)), (std::vector{DeclareToken{1, key("l/c")}}));
  // Current part: s2 asks after it.
  interest(*s2.face, 4, InterestMode::CurrentFuture, InterestOptions::tokens(), "l/**");
  const auto to_s2 = declares(*s2.primitives);
  ASSERT_EQ(to_s2.size(), 2u);
  EXPECT_EQ(to_s2[0].interest_id, 4u);
  EXPECT_EQ(std::get<DeclareToken>(to_s2[0].body), (DeclareToken{1, key("l/c")}));
  EXPECT_TRUE(std::holds_alternative<DeclareFinal>(to_s2[1].body));

  // Publish/subscribe, toward the client and, once it asked, from it.
  message::Push put = put_on("p/k");
  s1.face->send_push(put, protocol::Reliability::Reliable);
  TestNode::settle();
  EXPECT_EQ(pushes(*remote.primitives).size(), 1u);
  declare(*s2.face, DeclareSubscriber{2, key("p/**")});
  interest(*remote.face, 1, InterestMode::CurrentFuture, InterestOptions::subscribers(), "p/**");
  TestNode::settle();
  message::Push back = put_on("p/x");
  remote.face->send_push(back, protocol::Reliability::Reliable);
  TestNode::settle();
  EXPECT_EQ(pushes(*s2.primitives).size(), 1u);
  EXPECT_TRUE(pushes(*s1.primitives).empty());

  // Matching status of s1's publisher: the client's subscriber lies beyond the session.
  {
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    const OtherHatsView others = t->hats.partition(kLocal)->others;
    const keyexpr k = keyexpr::try_from("p/k").value();
    const broker::Hat& local = broker_of(*t, kLocal);
    EXPECT_TRUE(local.remote_subscriber_matching_status(t->data, *s1.face->state, others, Locality::Remote, k));
    EXPECT_FALSE(local.remote_subscriber_matching_status(t->data, *s1.face->state, others, Locality::SessionLocal, k));
    EXPECT_TRUE(local.remote_queryable_matching_status(t->data, *s1.face->state, others, Locality::Any,
                                                       keyexpr::try_from("q/k").value(), true));
  }

  // A query answered by the client's session: its reply and one final reply.
  message::Request request = request_of(42, "q/k");
  s1.face->send_request(request);
  TestNode::settle();
  const auto asked = sent_as<message::Request>(*remote.primitives);
  ASSERT_EQ(asked.size(), 1u);
  reply_then_finish(*remote.face, asked[0].id, "q/k");
  TestNode::settle();
  const auto replies = sent_as<message::Response>(*s1.primitives);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rid, 42u);
  const auto finals = sent_as<message::ResponseFinal>(*s1.primitives);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].rid, 42u);

  // The client's link goes: its face at the node closes, both watchers are told its token is
  // gone, and its subscriber no longer counts for s1's publisher.
  (*wire)->transport_a()->close_now(0);
  TestNode::settle();
  for (const auto* watcher : {&s2, &s3}) {
    const auto withdrawn = bodies<UndeclareToken>(declares(*watcher->primitives));
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_EQ(withdrawn[0].id, 1u);
  }
  {
    auto t = node->tables()->tables.read(kTablesLockPoisoned);
    const OtherHatsView others = t->hats.partition(kLocal)->others;
    EXPECT_FALSE(broker_of(*t, kLocal)
                     .remote_subscriber_matching_status(t->data, *s1.face->state, others, Locality::Remote,
                                                        keyexpr::try_from("p/k").value()));
    EXPECT_FALSE(t->data.faces.contains((*wire)->face_a().state->id));
  }
  for (const Face* face : {&(*wire)->face_a(), &(*wire)->face_b()}) {
    EXPECT_TRUE(face->state->task_controller->terminate_all(std::chrono::seconds(10)));
  }
  wire->reset();
}

}  // namespace
}  // namespace qurel::net::routing::hat
