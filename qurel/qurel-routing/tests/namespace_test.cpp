// Namespaces: what a session under the namespace "ns" receives from routing (ENamespace, one
// table of message sequences), and what routing receives from it (Namespace, over a node with
// a second session outside the namespace).
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/namespace.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>

#include "routing_test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qurel::net::routing {
namespace {

using message::Mapping;
using message::WireExpr;
using testing::RecordingEPrimitives;
using test::declare_of;
using test::key;

OwnedNonWildKeyExpr ns() { return OwnedNonWildKeyExpr::try_from("ns").value(); }

WireExpr scoped(message::ExprId scope, std::string suffix, Mapping mapping = Mapping::Sender) {
  return WireExpr(scope, std::move(suffix), mapping);
}

message::Push push_on(WireExpr wire) {
  return message::Push(std::move(wire), message::QoSType::default_qos(), std::nullopt, message::NodeIdType{},
                       message::Put{});
}

message::Interest ns_interest_of(message::InterestId id, message::InterestMode mode, std::optional<WireExpr> wire) {
  return message::Interest{.id = id,
                           .mode = mode,
                           .options = message::InterestOptions(0x8f),
                           .wire_expr = std::move(wire),
                           .ext_qos = message::QoSType::declare(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = {}};
}

message::Interest current_interest(message::InterestId id, std::optional<WireExpr> wire) {
  return ns_interest_of(id, message::InterestMode::CurrentFuture, std::move(wire));
}

message::Interest final_interest(message::InterestId id) {
  return ns_interest_of(id, message::InterestMode::Final, std::nullopt);
}

message::Request request_on(WireExpr wire) {
  message::Request request = test::request_of(1, "x", test::kQueryQos);
  request.wire_expr = std::move(wire);
  return request;
}

message::Response response_on(WireExpr wire) {
  return message::Response{.rid = 1,
                           .wire_expr = std::move(wire),
                           .payload = message::Reply{},
                           .ext_qos = message::QoSType::default_qos(),
                           .ext_tstamp = std::nullopt,
                           .ext_respid = std::nullopt};
}

// One message routing delivers, whether the session gets it, and the key it then carries
// (none: a message without one, or not checked).
struct DeliveryStep {
  std::variant<message::Push, message::Declare, message::Interest, message::Request, message::Response,
               message::ResponseFinal>
      msg;
  bool passes;
  std::optional<WireExpr> seen = std::nullopt;
};

struct DeliverySequence {
  std::string what;
  std::vector<DeliveryStep> steps;
};

// Hands `msg` to the adapter as routing would; the key of what the session received, if any.
bool deliver(ENamespace& adapter, DeliveryStep& step) {
  return std::visit(
      [&](auto& msg) -> bool {
        using Msg = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<Msg, message::Push>) {
          return adapter.send_push(msg, protocol::Reliability::Reliable);
        } else if constexpr (std::is_same_v<Msg, message::Declare>) {
          RoutingContext<message::Declare> ctx(msg);
          return adapter.send_declare(ctx);
        } else if constexpr (std::is_same_v<Msg, message::Interest>) {
          RoutingContext<message::Interest> ctx(msg);
          return adapter.send_interest(ctx);
        } else if constexpr (std::is_same_v<Msg, message::Request>) {
          return adapter.send_request(msg);
        } else if constexpr (std::is_same_v<Msg, message::Response>) {
          return adapter.send_response(msg);
        } else {
          return adapter.send_response_final(msg);
        }
      },
      step.msg);
}

// The key expression of the last thing the session received.
std::optional<WireExpr> last_key(const RecordingEPrimitives& session) {
  const std::vector<RecordingEPrimitives::Sent> sent = session.sent();
  if (sent.empty()) return std::nullopt;
  return std::visit(
      [](const auto& msg) -> std::optional<WireExpr> {
        using Msg = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<Msg, RoutingContext<message::Declare>>) {
          return std::visit(
              [](const auto& body) -> std::optional<WireExpr> {
                if constexpr (requires { body.wire_expr; }) return body.wire_expr;
                return std::nullopt;
              },
              msg.msg.body);
        } else if constexpr (std::is_same_v<Msg, RoutingContext<message::Interest>>) {
          return msg.msg.wire_expr;
        } else if constexpr (std::is_same_v<Msg, std::pair<message::Push, protocol::Reliability>>) {
          return msg.first.wire_expr;
        } else if constexpr (requires { msg.wire_expr; }) {
          return msg.wire_expr;
        } else {
          return std::nullopt;
        }
      },
      sent.back());
}

TEST(ENamespace, WhatASessionUnderTheNamespaceReceives) {
  using message::DeclareKeyExpr;
  using message::DeclareQueryable;
  using message::DeclareSubscriber;
  using message::DeclareToken;
  using message::UndeclareKeyExpr;
  using message::UndeclareQueryable;
  using message::UndeclareSubscriber;
  using message::UndeclareToken;
  const message::ResponseFinal final_reply{.rid = 1, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = {}};
  const std::vector<DeliverySequence> cases = {
      {"pushes by key",
       {{push_on(key("ns/a/b")), true, key("a/b")},
        {push_on(key("other/a/b")), false},
        {push_on(key("ns")), false},
        {push_on(key("nsx/a")), false},
        {push_on(scoped(3, "/x", Mapping::Receiver)), true, scoped(3, "/x", Mapping::Receiver)}}},
      {"an id routing declared for a key outside",
       {{declare_of(DeclareKeyExpr{5, key("other")}), false},
        {push_on(scoped(5, "/x")), false},
        {push_on(scoped(5, "")), false},
        {declare_of(UndeclareKeyExpr{5}), false},
        {declare_of(UndeclareKeyExpr{5}), true},
        {push_on(scoped(5, "/x")), true, scoped(5, "/x")}}},
      {"an id routing declared for a key inside",
       {{declare_of(DeclareKeyExpr{6, key("ns/a")}), true, key("a")},
        {push_on(scoped(6, "/x")), true, scoped(6, "/x")},
        {declare_of(UndeclareKeyExpr{6}), true}}},
      {"an id routing declared for the namespace itself",
       {{declare_of(DeclareKeyExpr{7, key("ns")}), false},
        {push_on(scoped(7, "/a")), true, key("a")},
        {push_on(scoped(7, "")), false}}},
      {"an id the session declared, for a key of routing's side",
       {{declare_of(DeclareKeyExpr{8, scoped(2, "/other", Mapping::Receiver)}), true,
         scoped(2, "/other", Mapping::Receiver)}}},
      {"subscribers",
       {{declare_of(DeclareSubscriber{1, key("other/x")}), false},
        {declare_of(UndeclareSubscriber{1, WireExpr::empty()}), false},
        {declare_of(UndeclareSubscriber{9, WireExpr::empty()}), true},
        {declare_of(DeclareSubscriber{2, key("ns/x")}), true, key("x")},
        {declare_of(UndeclareSubscriber{2, WireExpr::empty()}), true}}},
      {"queryables and tokens keep ids apart",
       {{declare_of(DeclareQueryable{1, key("other/q"), {true, 0}}), false},
        {declare_of(DeclareToken{1, key("ns/t")}), true, key("t")},
        {declare_of(UndeclareToken{1, WireExpr::empty()}), true},
        {declare_of(UndeclareQueryable{1, WireExpr::empty()}), false},
        {declare_of(DeclareToken{2, key("other/t")}), false},
        {declare_of(UndeclareToken{2, WireExpr::empty()}), false},
        {declare_of(message::DeclareFinal{}), true}}},
      {"interests",
       {{current_interest(1, std::nullopt), true},
        {current_interest(2, key("other/**")), false},
        {final_interest(2), false},
        {final_interest(2), true},
        {current_interest(3, key("ns/**")), true, key("**")},
        {current_interest(4, key("**")), true, key("**")}}},
      {"queries and replies",
       {{request_on(key("ns/q")), true, key("q")},
        {request_on(key("other/q")), false},
        {response_on(key("ns/q/r")), true, key("q/r")},
        {response_on(key("other/r")), false},
        {final_reply, true}}},
  };
  for (const DeliverySequence& c : cases) {
    auto session = std::make_shared<RecordingEPrimitives>();
    ENamespace adapter(ns(), session);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      DeliveryStep step = c.steps[i];
      const std::size_t before = session->size();
      EXPECT_EQ(deliver(adapter, step), step.passes) << c.what << ", step " << i;
      EXPECT_EQ(session->size(), before + (step.passes ? 1 : 0)) << c.what << ", step " << i;
      if (step.seen) {
        EXPECT_EQ(last_key(*session), step.seen) << c.what << ", step " << i;
      }
    }
  }
}

// A session under "ns" (A, through both adapters) and one outside it (B) on one node.
class NamespaceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = test::make_node("{mode: 'peer'}");
    ASSERT_TRUE(node_);
    a_seen_ = std::make_shared<RecordingEPrimitives>();
    a_face_ = node_->gateway().new_session(std::make_shared<ENamespace>(ns(), a_seen_));
    a_ = std::make_unique<Namespace>(ns(), a_face_);
    b_ = node_->session();
  }
  void TearDown() override {
    a_.reset();
    a_face_.reset();
    b_ = {};
    node_.reset();
  }

  // The declarations B received, by body kind.
  template <class Body>
  std::vector<Body> b_got() const {
    std::vector<Body> out;
    for (const auto& d : b_.primitives->declares()) {
      if (const Body* body = std::get_if<Body>(&d.msg.body)) out.push_back(*body);
    }
    return out;
  }

  std::unique_ptr<testing::TestNode> node_;
  std::shared_ptr<RecordingEPrimitives> a_seen_;
  std::shared_ptr<Face> a_face_;
  std::unique_ptr<Namespace> a_;
  testing::TestNode::Session b_;
};

TEST_F(NamespaceSession, KeysEnterRoutingInsideTheNamespace) {
  test::declare(*b_.face, message::DeclareSubscriber{1, key("ns/**")});
  message::Push put = push_on(key("a/b"));
  a_->send_push(put, protocol::Reliability::Reliable);
  std::vector<WireExpr> pushed;
  for (const auto& sent : b_.primitives->sent()) {
    if (const auto* p = std::get_if<std::pair<message::Push, protocol::Reliability>>(&sent)) {
      pushed.push_back(p->first.wire_expr);
    }
  }
  EXPECT_EQ(pushed, std::vector<WireExpr>{key("ns/a/b")});

  message::Declare id = declare_of(message::DeclareKeyExpr{1, key("a/b")});
  a_->send_declare(id);
  {
    auto tables = node_->tables()->tables.read();
    const std::shared_ptr<Resource>* mapped = a_face_->state->remote_mappings.get(1);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ((*mapped)->expr(), "ns/a/b");
  }
  // Relative to that id, the key is not prefixed again.
  message::Declare relative = declare_of(message::DeclareKeyExpr{2, scoped(1, "/c")});
  a_->send_declare(relative);
  auto tables = node_->tables()->tables.read();
  const std::shared_ptr<Resource>* mapped = a_face_->state->remote_mappings.get(2);
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ((*mapped)->expr(), "ns/a/b/c");
}

TEST_F(NamespaceSession, RoutingDeliversInsideTheNamespaceOnly) {
  message::Declare sub = declare_of(message::DeclareSubscriber{1, key("**")});
  a_->send_declare(sub);
  for (const char* k : {"ns/a/c", "other/a/c"}) {
    message::Push put = push_on(key(k));
    b_.face->send_push(put, protocol::Reliability::Reliable);
  }
  std::vector<WireExpr> pushed;
  for (const auto& sent : a_seen_->sent()) {
    if (const auto* p = std::get_if<std::pair<message::Push, protocol::Reliability>>(&sent)) {
      pushed.push_back(p->first.wire_expr);
    }
  }
  EXPECT_EQ(pushed, std::vector<WireExpr>{key("a/c")});
}

TEST_F(NamespaceSession, OnlyUndeclareQueryableGetsTheNamespaceOnItsKey) {
  message::Declare qabl = declare_of(message::DeclareQueryable{1, key("q"), {true, 0}});
  a_->send_declare(qabl);
  message::Declare sub = declare_of(message::DeclareSubscriber{2, key("s")});
  a_->send_declare(sub);
  ASSERT_EQ(b_got<message::DeclareQueryable>().size(), 1u);
  ASSERT_EQ(b_got<message::DeclareSubscriber>().size(), 1u);
  // Routing resolves "q" under the namespace; unprefixed, it names no resource and is dropped.
  message::Declare unqabl = declare_of(message::UndeclareQueryable{1, key("q")});
  a_->send_declare(unqabl);
  EXPECT_EQ(b_got<message::UndeclareQueryable>().size(), 1u);
  // The empty key stays empty: prefixed, it would name the namespace and be dropped.
  message::Declare unsub = declare_of(message::UndeclareSubscriber{2, WireExpr::empty()});
  a_->send_declare(unsub);
  EXPECT_EQ(b_got<message::UndeclareSubscriber>().size(), 1u);
}

}  // namespace
}  // namespace qurel::net::routing
