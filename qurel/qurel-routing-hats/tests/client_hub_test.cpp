// Two client nodes attached over in-process links to a hub node: the clients' upstream regions
// served by the client strategy and their sessions by the broker; at the hub, the South client
// region and the sessions served by the broker, the North region by the test strategy.
// Publications, queries and liveliness cross the hub between the clients' sessions, and
// nothing goes back where it came from.
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/task/task_controller.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broker_fixture.hpp"

namespace qurel::net::routing::hat::hub_tests {
namespace {

using namespace test;
using message::DeclareFinal;
using message::DeclareQueryable;
using message::DeclareSubscriber;
using message::DeclareToken;
using message::InterestMode;
using message::InterestOptions;
using message::UndeclareToken;

std::unique_ptr<testing::InProcessLink> attach(TestNode& hub, TestNode& client) {
  auto wire = testing::link(hub, client,
                            {.a = {.region = kSouthClient, .bound = protocol::Bound::South, .ingress = nullptr},
                             .b = {.region = kNorth, .bound = protocol::Bound::North, .ingress = nullptr}});
  EXPECT_TRUE(wire) << wire.error();
  return wire ? std::move(*wire) : nullptr;
}

// The keys of the tokens declared to a session, then of those withdrawn (by the id declared).
struct TokenView {
  std::vector<std::string> declared;
  std::vector<std::string> withdrawn;
};

TokenView tokens_of(const testing::RecordingEPrimitives& primitives) {
  TokenView view;
  std::map<message::EntityId, std::string> by_id;
  for (const auto& routed : primitives.declares()) {
    if (const auto* token = std::get_if<DeclareToken>(&routed.msg.body)) {
      by_id[token->id] = std::string(token->wire_expr.suffix());
      view.declared.emplace_back(token->wire_expr.suffix());
    } else if (const auto* gone = std::get_if<UndeclareToken>(&routed.msg.body)) {
      view.withdrawn.push_back(by_id.contains(gone->id) ? by_id[gone->id] : "<unknown id>");
    }
  }
  return view;
}

TEST(ClientHub, TwoClientsSpeakThroughTheHub) {
  auto hub = broker_node();
  auto c1 = broker_client_node("c1");
  auto c2 = broker_client_node("c2");
  ASSERT_TRUE(hub && c1 && c2);
  auto wire1 = attach(*hub, *c1);
  auto wire2 = attach(*hub, *c2);
  ASSERT_TRUE(wire1 && wire2);
  TestNode::Session pub = c1->session();
  TestNode::Session sub = c2->session();

  // Publication: the publisher subscribes too, so that anything coming back to C1 would reach it.
  declare(*sub.face, DeclareSubscriber{1, key("p/**")});
  declare(*pub.face, DeclareSubscriber{1, key("p/**")});
  TestNode::settle();
  message::Push put = put_on("p/x");
  pub.face->send_push(put, protocol::Reliability::Reliable);
  TestNode::settle();
  EXPECT_EQ(pushes(*sub.primitives).size(), 1u);
  EXPECT_TRUE(pushes(*pub.primitives).empty()) << "the publication came back to its node";

  // Query: answered by C2's queryable, one reply and one final reply to C1's querier.
  declare(*sub.face, DeclareQueryable{1, key("q/k"), message::QueryableInfoType{true, 0}});
  TestNode::settle();
  message::Request request = request_of(42, "q/k");
  pub.face->send_request(request);
  TestNode::settle();
  const auto asked = sent_as<message::Request>(*sub.primitives);
  ASSERT_EQ(asked.size(), 1u);
  reply_then_finish(*sub.face, asked[0].id, "q/k");
  TestNode::settle();
  const auto replies = sent_as<message::Response>(*pub.primitives);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rid, 42u);
  const auto finals = sent_as<message::ResponseFinal>(*pub.primitives);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].rid, 42u);

  // Liveliness: C1's token before C2's CurrentFuture interest (its current part), another one
  // after (its future part); both go when C1's link face at the hub closes.
  declare(*pub.face, DeclareToken{1, key("l/c1")});
  TestNode::settle();
  interest(*sub.face, 5, InterestMode::CurrentFuture, InterestOptions::tokens(), "l/**");
  TestNode::settle();
  const auto current = declares(*sub.primitives);
  ASSERT_GE(current.size(), 2u);
  EXPECT_EQ(current[current.size() - 2].interest_id, 5u);
  EXPECT_TRUE(std::holds_alternative<DeclareToken>(current[current.size() - 2].body));
  EXPECT_TRUE(std::holds_alternative<DeclareFinal>(current.back().body));
  EXPECT_EQ(current.back().interest_id, 5u);
  declare(*pub.face, DeclareToken{2, key("l/c1/later")});
  TestNode::settle();
  EXPECT_EQ(tokens_of(*sub.primitives).declared, (std::vector<std::string>{"l/c1", "l/c1/later"}));

  wire1->transport_a()->close_now(0);
  TestNode::settle();
  std::vector<std::string> withdrawn = tokens_of(*sub.primitives).withdrawn;
  std::ranges::sort(withdrawn);
  EXPECT_EQ(withdrawn, (std::vector<std::string>{"l/c1", "l/c1/later"}));

  for (const auto* wire : {&wire1, &wire2}) {
    for (const Face* face : {&(*wire)->face_a(), &(*wire)->face_b()}) {
      EXPECT_TRUE(face->state->task_controller->terminate_all(std::chrono::seconds(10)));
    }
  }
  wire1.reset();
  wire2.reset();
}

}  // namespace
}  // namespace qurel::net::routing::hat::hub_tests
