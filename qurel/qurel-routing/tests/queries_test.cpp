// Query routing: requests numbered anew per destination, replies under the querier's id, one
// final reply per routed request, the target selection, timeouts, face finalization and wrap.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/internal/queries.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/task/task_controller.hpp>

#include "routing_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qurel::net::routing {
namespace {

using ::testing::Return;
using Info = message::QueryableInfoType;
using message::Mapping;
using message::QueryTarget;
using message::WireExpr;
using protocol::WhatAmI;
using testing::RecordingEPrimitives;
using testing::TestNode;
using test::key;
using test::kLocal;
using test::kNorth;
using test::kSouthPeer;

template <class T>
std::vector<T> sent_of(const RecordingEPrimitives& primitives) {
  std::vector<T> out;
  for (const auto& sent : primitives.sent()) {
    if (const auto* m = std::get_if<T>(&sent)) out.push_back(*m);
  }
  return out;
}

message::Request request(message::RequestId id, WireExpr wire, QueryTarget target = QueryTarget::All,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  return message::Request{.id = id,
                          .wire_expr = std::move(wire),
                          .ext_qos = message::QoSType(0x35),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = {},
                          .ext_target = target,
                          .ext_budget = std::nullopt,
                          .ext_timeout = timeout,
                          .payload = {}};
}

void reply(Face& face, message::RequestId rid, std::string_view expr) {
  message::Response msg{.rid = rid,
                        .wire_expr = key(expr),
                        .payload = message::Reply{},
                        .ext_qos = message::QoSType::default_qos(),
                        .ext_tstamp = std::nullopt,
                        .ext_respid = std::nullopt};
  face.send_response(msg);
}

void final_reply(Face& face, message::RequestId rid) {
  message::ResponseFinal msg{.rid = rid, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = std::nullopt};
  face.send_response_final(msg);
}

void query(Face& face, message::Request msg) { face.send_request(msg); }

// Waits until `primitives` has sent `count` final replies (the recorder signals each send). The
// signal's state is shared with the recorder's callback, which may still run on the sender's
// thread after the waiter is gone.
class FinalWaiter {
 public:
  explicit FinalWaiter(RecordingEPrimitives& primitives) : primitives_(primitives) {
    primitives.set_on_send([state = state_](const RecordingEPrimitives::Sent&) {
      std::lock_guard lock(state->mutex);
      state->cv.notify_all();
    });
  }
  // False when they have not come within a minute (a timeout of 100 ms that never fires).
  bool wait(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::minutes(1),
                               [&] { return sent_of<message::ResponseFinal>(primitives_).size() >= count; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
  };
  RecordingEPrimitives& primitives_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// ---- Over in-process links: A queries a queryable session on B and one on C.

TEST(QueriesOverLinks, RepliesComeUnderTheQueriersIdAndOneFinalReplyAfterBothDestinations) {
  auto a = test::make_node("{mode: 'peer', id: 'a1', queries_default_timeout: 300}");
  auto b = test::make_node("{mode: 'peer', id: 'b2'}");
  auto c = test::make_node("{mode: 'peer', id: 'c3'}");
  auto ab = testing::link(*a, *b);
  auto ac = testing::link(*a, *c);
  ASSERT_TRUE(ab && ac);
  TestNode::Session querier = a->session();
  TestNode::Session on_b = b->session();
  TestNode::Session on_c = c->session();
  test::declare(*on_b.face, message::DeclareQueryable{1, key("q/k"), Info{true, 0}});
  test::declare(*on_c.face, message::DeclareQueryable{1, key("q/**"), Info{false, 0}});
  TestNode::settle();

  query(*querier.face, request(42, key("q/k")));
  TestNode::settle();
  for (auto* at : {&on_b, &on_c}) {
    const auto got = sent_of<message::Request>(*at->primitives);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 1u);
    EXPECT_EQ(got[0].ext_qos, message::QoSType(0x35));
  }
  reply(*on_b.face, 1, "q/k");
  final_reply(*on_b.face, 1);
  reply(*on_c.face, 1, "q/k");
  TestNode::settle();
  EXPECT_TRUE(sent_of<message::ResponseFinal>(*querier.primitives).empty());
  final_reply(*on_c.face, 1);
  TestNode::settle();
  const auto replies = sent_of<message::Response>(*querier.primitives);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    EXPECT_EQ(r.rid, 42u);
    EXPECT_EQ(r.ext_qos, message::QoSType(0x35));
    EXPECT_EQ(r.wire_expr.suffix(), "q/k");
  }
  const auto finals = sent_of<message::ResponseFinal>(*querier.primitives);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].rid, 42u);
  EXPECT_EQ(finals[0].ext_qos, message::QoSType(0x35));
  // The ended entries' timers are gone before the nodes.
  for (const Face* face : std::initializer_list<const Face*>{&(*ab)->face_a(), &(*ac)->face_a(), on_b.face.get(), on_c.face.get()}) {
    EXPECT_TRUE(face->state->task_controller->terminate_all(std::chrono::seconds(10)));
  }
  ab->reset();
  ac->reset();
}

// ---- One node.

class QueryRouting : public ::testing::Test {
 protected:
  void SetUp() override { node_ = test::make_node("{mode: 'router', id: 'a1', queries_default_timeout: 100}"); }
  void TearDown() override {
    // Every query ends before the node, so that no timer outlives the test.
    for (const auto& s : sessions_) {
      finalize_pending_queries(*node_->tables(), *s.face->state);
      EXPECT_TRUE(s.face->state->task_controller->terminate_all(std::chrono::seconds(10)));
    }
  }
  TestNode::Session session() { return sessions_.emplace_back(node_->session()); }
  TestNode::Session queryable(std::string_view expr, bool complete = true) {
    TestNode::Session s = session();
    test::declare(*s.face, message::DeclareQueryable{1, key(expr), Info{complete, 0}});
    return s;
  }
  TablesLock& lock() { return *node_->tables(); }

  std::unique_ptr<TestNode> node_;
  std::vector<TestNode::Session> sessions_;
};

TEST_F(QueryRouting, RequestsWithoutDestinationGetTheirFinalReplyAtOnce) {
  TestNode::Session querier = session();
  TestNode::Session incomplete = queryable("part/k", false);
  struct Case {
    const char* name;
    message::Request msg;
    std::string line;
  };
  const std::string face_text = querier.face->state->to_string();
  const std::vector<Case> cases = {
      {"no matching queryable", request(7, key("none/k")),
       face_text + ":7 Send final reply (no matching queryables or not master)"},
      {"unknown scope", request(8, WireExpr(5, "/k", Mapping::Sender)),
       face_text + ":8 Route query with unknown scope 5! Send final reply."},
      {"all-complete without a complete queryable", request(9, key("part/k"), QueryTarget::AllComplete),
       face_text + ":9 Send final reply (no matching queryables or not master)"},
  };
  log::set_filter("qurel::net::routing::dispatcher::queries=debug");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = querier.primitives->size();
    log::CaptureSink sink;
    query(*querier.face, c.msg);
    const auto sent = querier.primitives->sent();
    ASSERT_EQ(sent.size(), before + 1);
    const auto* final_msg = std::get_if<message::ResponseFinal>(&sent.back());
    ASSERT_NE(final_msg, nullptr);
    EXPECT_EQ(final_msg->rid, c.msg.id);
    EXPECT_EQ(final_msg->ext_qos, c.msg.ext_qos);
    EXPECT_TRUE(sink.contains(c.line));
  }
  log::set_filter("");
  EXPECT_TRUE(sent_of<message::Request>(*incomplete.primitives).empty());
}

TEST_F(QueryRouting, ASilentDestinationTimesOutWithAnErrorReplyThenTheFinalReply) {
  TestNode::Session querier = session();
  TestNode::Session silent = queryable("slow/k");
  FinalWaiter waiter(*querier.primitives);
  log::CaptureSink sink;
  query(*querier.face, request(11, key("slow/k"), QueryTarget::All, std::chrono::milliseconds(100)));
  ASSERT_TRUE(waiter.wait(1));
  const auto replies = sent_of<message::Response>(*querier.primitives);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].rid, 11u);
  EXPECT_TRUE(replies[0].wire_expr.is_empty());
  EXPECT_EQ(replies[0].ext_respid, (protocol::EntityGlobalIdProto{silent.face->state->qid, 0}));
  const auto* err = std::get_if<message::Err>(&replies[0].payload);
  ASSERT_NE(err, nullptr);
  const auto bytes = err->payload.to_vec();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Timeout");
  // The reply came before the final reply.
  const auto sent = querier.primitives->sent();
  auto first_of = [&](auto is) { return std::find_if(sent.begin(), sent.end(), is) - sent.begin(); };
  EXPECT_LT(first_of([](const auto& m) { return std::holds_alternative<message::Response>(m); }),
            first_of([](const auto& m) { return std::holds_alternative<message::ResponseFinal>(m); }));
  EXPECT_EQ(sent_of<message::ResponseFinal>(*querier.primitives).size(), 1u);
  EXPECT_TRUE(sink.contains(":1 Didn't receive final reply for query " + querier.face->state->to_string() +
                            ":11: Timeout(100ms)!"));

  final_reply(*silent.face, 1);
  EXPECT_TRUE(sink.contains(silent.face->state->to_string() + ":1 Route final reply: Query not found!"));
  EXPECT_EQ(sent_of<message::ResponseFinal>(*querier.primitives).size(), 1u);
}

TEST_F(QueryRouting, AShorterTimeoutWakesTheFacesTimerSleepingTowardALaterDeadline) {
  TestNode::Session querier = session();
  TestNode::Session silent = queryable("slow/k");
  FinalWaiter waiter(*querier.primitives);
  // Once the 100 ms query has timed out, the face's timer sleeps toward the longest timeout a
  // peer can send; the next 100 ms query must wake it.
  query(*querier.face, request(1, key("slow/k"), QueryTarget::All, std::chrono::milliseconds::max()));
  query(*querier.face, request(2, key("slow/k"), QueryTarget::All, std::chrono::milliseconds(100)));
  ASSERT_TRUE(waiter.wait(1));
  query(*querier.face, request(3, key("slow/k"), QueryTarget::All, std::chrono::milliseconds(100)));
  ASSERT_TRUE(waiter.wait(2));
  // The first query is still pending (its deadline is out of reach), until the face ends it.
  finalize_pending_queries(lock(), *silent.face->state);
  const auto finals = sent_of<message::ResponseFinal>(*querier.primitives);
  ASSERT_EQ(finals.size(), 3u);
  EXPECT_EQ(finals[0].rid, 2u);
  EXPECT_EQ(finals[1].rid, 3u);
  EXPECT_EQ(finals[2].rid, 1u);
}

TEST_F(QueryRouting, FinalizingAFaceEndsItsQueriesAndAQuerierMayQueryFromItsFinalReply) {
  TestNode::Session querier = session();
  TestNode::Session qabl = queryable("f/k");
  // From inside its final reply the querier sends a new query (with no destination: answered at
  // once, on this thread).
  int finals = 0;
  querier.primitives->set_on_send([&](const RecordingEPrimitives::Sent& sent) {
    if (std::holds_alternative<message::ResponseFinal>(sent) && ++finals == 1) {
      query(*querier.face, request(2, key("nothing/here")));
    }
  });
  query(*querier.face, request(1, key("f/k")));
  ASSERT_EQ(sent_of<message::Request>(*qabl.primitives).size(), 1u);
  finalize_pending_queries(lock(), *qabl.face->state);
  const auto got = sent_of<message::ResponseFinal>(*querier.primitives);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rid, 1u);
  EXPECT_EQ(got[1].rid, 2u);

  log::CaptureSink sink;
  reply(*qabl.face, 77, "f/k");
  EXPECT_TRUE(sink.contains(qabl.face->state->to_string() + ":77 Route reply: Query not found!"));
  EXPECT_TRUE(sent_of<message::Response>(*querier.primitives).empty());
}

TEST_F(QueryRouting, IdsStillPendingAreSkippedWhenTheCounterWraps) {
  TestNode::Session querier = session();
  TestNode::Session qabl = queryable("w/k");
  auto force_counter = [&] { lock().queries_lock.write()->of(qabl.face->state->id).next_id = 0xFFFFFFFE; };
  force_counter();
  query(*querier.face, request(1, key("w/k")));
  force_counter();
  query(*querier.face, request(2, key("w/k")));
  const auto requests = sent_of<message::Request>(*qabl.primitives);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, 0xFFFFFFFFu);
  EXPECT_NE(requests[1].id, requests[0].id);
  final_reply(*qabl.face, requests[1].id);
  final_reply(*qabl.face, requests[0].id);
  const auto finals = sent_of<message::ResponseFinal>(*querier.primitives);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0].rid, 2u);
  EXPECT_EQ(finals[1].rid, 1u);
}

// ---- The target selection, with mock strategies offering the candidates.

class QueryTargetSelection : public test::MockedGateway {
 protected:
  QueryTargetSelection() : MockedGateway("{mode: 'router', id: 'a1', queries_default_timeout: 300}") {}
  // Face 0 queries; faces 1..5 are offered.
  void SetUp() override {
    MockedGateway::SetUp();
    for (int i = 0; i < 6 && !HasFatalFailure(); ++i) session();
  }
  void TearDown() override {
    for (const auto& f : sessions_) {
      finalize_pending_queries(lock(), *f->state);
      EXPECT_TRUE(f->state->task_controller->terminate_all(std::chrono::seconds(10)));
    }
    MockedGateway::TearDown();
  }
  RecordingEPrimitives& recorder(std::size_t i) { return MockedGateway::recorder(*sessions_[i]); }
  QueryTargetQabl target(std::size_t i, const Region& region, std::optional<Info> info) {
    return QueryTargetQabl{Direction{sessions_[i]->state, key("t/k"), 0}, region, info};
  }
  void offer(const Region& region, QueryRoute candidates) {
    ON_CALL(hat(region), compute_query_route)
        .WillByDefault(Return(std::make_shared<const QueryRoute>(std::move(candidates))));
  }
};

TEST_F(QueryTargetSelection, EachTargetSelectsItsDestinations) {
  const Info complete{true, 1}, partial{false, 1};
  struct Case {
    const char* name;
    QueryTarget target;
    QueryRoute local;
    QueryRoute south;
    std::vector<std::size_t> reached;
  };
  const std::vector<Case> cases = {
      {"best-matching: the first complete of a region, all of a region without one", QueryTarget::BestMatching,
       {target(1, kLocal, partial), target(2, kLocal, complete), target(3, kLocal, complete)},
       {target(4, kSouthPeer, partial), target(5, kSouthPeer, std::nullopt)},
       {2, 4, 5}},
      {"best-matching never takes one without information as complete", QueryTarget::BestMatching,
       {target(4, kLocal, std::nullopt), target(3, kLocal, complete)}, {}, {3}},
      {"all", QueryTarget::All,
       {target(1, kLocal, partial), target(2, kLocal, complete)}, {target(5, kSouthPeer, std::nullopt)}, {1, 2, 5}},
      {"all-complete", QueryTarget::AllComplete,
       {target(1, kLocal, partial), target(2, kLocal, complete), target(5, kLocal, std::nullopt)},
       {target(3, kSouthPeer, complete)}, {2, 3}},
      {"never the querier, once per face", QueryTarget::All,
       {target(0, kLocal, complete), target(1, kLocal, complete)},
       {target(1, kSouthPeer, complete), target(2, kSouthPeer, complete)}, {1, 2}},
  };
  message::RequestId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(kLocal, c.local);
    offer(kSouthPeer, c.south);
    std::vector<std::size_t> before;
    for (std::size_t i = 0; i < sessions_.size(); ++i) before.push_back(sent_of<message::Request>(recorder(i)).size());
    query(*sessions_[0], request(++id, key("t/k"), c.target));
    std::vector<std::size_t> reached;
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
      const std::size_t got = sent_of<message::Request>(recorder(i)).size() - before[i];
      EXPECT_LE(got, 1u) << "face " << i;
      if (got == 1) reached.push_back(i);
    }
    EXPECT_EQ(reached, c.reached);
  }
}

}  // namespace
}  // namespace qurel::net::routing
