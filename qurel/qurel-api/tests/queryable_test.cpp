// Queryables: which queryables a get reaches (origin, target, key), the final response when the
// last Query goes, replies and error replies with their keys, QoS and wire forms, the routed
// request whose key does not resolve, a closed session, and gets between two nodes over TCP
// loopback.
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/declare.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pubsub_support.hpp"
#include "query_support.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::QueryFixture;
using test::texts;

// Queries a callback received and kept.
struct Kept {
  Callback<Query> callback() {
    return Callback<Query>::from([this](Query q) {
      std::lock_guard lock(mutex);
      queries.push_back(std::move(q));
    });
  }
  std::vector<Query> take() {
    std::lock_guard lock(mutex);
    return std::exchange(queries, {});
  }
  std::mutex mutex;
  std::vector<Query> queries;
};

Queryable declare(const Session& s, std::string_view key, Callback<Query> callback, Locality origin = Locality::Any,
                  bool complete = false) {
  auto q = s.declare_queryable(KeyExpr::try_from(key))
               .allowed_origin(origin)
               .complete(complete)
               .callback(std::move(callback))
               .wait();
  EXPECT_TRUE(q.has_value()) << q.error();
  return std::move(q).value();
}

message::Request request_of(std::uint32_t id, message::WireExpr wire, std::string parameters = {},
                            QueryTarget target = QueryTarget::BestMatching, std::uint8_t qos = 0x0D) {
  message::Request req;
  req.id = id;
  req.wire_expr = std::move(wire);
  req.ext_qos = message::QoSType(qos);
  req.ext_target = target;
  req.payload.parameters = std::move(parameters);
  return req;
}

void route_request(const QueryFixture& f, message::Request req) { f.routing().send_request(req); }

// The queryable declarations and undeclarations the session sent, in order.
template <class Body>
std::vector<std::pair<message::Declare, Body>> queryable_declares(const QueryFixture& f) {
  std::vector<std::pair<message::Declare, Body>> out;
  for (const auto& d : api::testing::declares(f.face())) {
    if (const auto* body = std::get_if<Body>(&d.body)) out.emplace_back(d, *body);
  }
  return out;
}

std::vector<message::ResponseFinal> finals(const QueryFixture& f) {
  std::vector<message::ResponseFinal> out;
  for (const auto& r : f.face().received()) {
    if (const auto* m = std::get_if<message::ResponseFinal>(&r)) out.push_back(*m);
  }
  return out;
}

std::vector<message::Response> responses(const QueryFixture& f) {
  std::vector<message::Response> out;
  for (const auto& r : f.face().received()) {
    if (const auto* m = std::get_if<message::Response>(&r)) out.push_back(*m);
  }
  return out;
}

TEST(Queryable, AGetNoQueryableAcceptsGetsItsFinalAtOnce) {
  QueryFixture f;
  Kept kept;
  Queryable other = declare(f.session, "x/y", kept.callback());
  route_request(f, request_of(17, message::WireExpr::from_key("a/b"), "", QueryTarget::BestMatching, 0x13));
  auto got = finals(f);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rid, 17u);
  EXPECT_EQ(got[0].ext_qos.as_u8(), 0x13);
  EXPECT_FALSE(got[0].ext_tstamp.has_value());
  EXPECT_TRUE(kept.take().empty());
}

TEST(Queryable, EveryAcceptingQueryableGetsItsOwnQueryAndOneFinalFollowsTheLastRelease) {
  QueryFixture f;
  Kept kept;
  Queryable q1 = declare(f.session, "a/*", kept.callback());
  Queryable q2 = declare(f.session, "a/b", kept.callback());
  route_request(f, request_of(5, message::WireExpr::from_key("a/b")));
  std::vector<Query> queries = kept.take();
  ASSERT_EQ(queries.size(), 2u);
  std::vector<std::uint32_t> eids{queries[0].eid(), queries[1].eid()};
  std::sort(eids.begin(), eids.end());
  EXPECT_EQ(eids, (std::vector<std::uint32_t>{q1.id(), q2.id()}));
  EXPECT_EQ(queries[0].inner(), queries[1].inner());
  queries.pop_back();
  EXPECT_TRUE(finals(f).empty());
  queries.clear();
  ASSERT_EQ(finals(f).size(), 1u);
  EXPECT_EQ(finals(f)[0].rid, 5u);
}

TEST(Queryable, AnUnreadQueryKeepsTheGetOpenUntilTheQueryableGoes) {
  QueryFixture f;
  std::optional<Queryable> fifo;
  {
    auto declared = f.session.declare_queryable(KeyExpr::try_from("a/b")).wait();
    ASSERT_TRUE(declared.has_value());
    fifo.emplace(std::move(*declared));
  }
  route_request(f, request_of(3, message::WireExpr::from_key("a/b")));
  EXPECT_TRUE(finals(f).empty());
  fifo.reset();
  ASSERT_EQ(finals(f).size(), 1u);
  // The undeclaration carries the empty expression with mapping Sender.
  auto undeclares = queryable_declares<message::UndeclareQueryable>(f);
  ASSERT_EQ(undeclares.size(), 1u);
  EXPECT_EQ(undeclares[0].second.ext_wire_expr, message::WireExpr(0, "", message::Mapping::Sender));
}

TEST(Queryable, OriginDecidesWhichGetsReachAQueryableAndWhetherRoutingHearsOfIt) {
  struct Case {
    const char* name;
    Locality origin;
    bool declared;
    bool gets_local;
    bool gets_routed;
  } cases[] = {
      {"session-local", Locality::SessionLocal, false, true, false},
      {"remote", Locality::Remote, true, false, true},
      {"any", Locality::Any, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryFixture f;
    Kept kept;
    Queryable q = declare(f.session, "a/b", kept.callback(), c.origin, true);
    auto declares = queryable_declares<message::DeclareQueryable>(f);
    ASSERT_EQ(declares.size(), c.declared ? 1u : 0u);
    if (c.declared) {
      EXPECT_EQ(declares[0].second.id, q.id());
      EXPECT_EQ(declares[0].second.ext_info, (message::QueryableInfoType{.complete = true, .distance = 0}));
      EXPECT_EQ(declares[0].first.ext_qos.as_u8(), 0x08);
    }
    auto rx = f.session.get("a/b").allowed_destination(Locality::SessionLocal).wait();
    ASSERT_TRUE(rx.has_value());
    EXPECT_EQ(kept.take().size(), c.gets_local ? 1u : 0u);
    route_request(f, request_of(9, message::WireExpr::from_key("a/b")));
    EXPECT_EQ(kept.take().size(), c.gets_routed ? 1u : 0u);
  }
}

TEST(Queryable, AllCompleteSkipsIncompleteQueryablesButTakesIntersectingCompleteOnes) {
  QueryFixture f;
  Kept incomplete;
  Kept complete;
  Queryable a = declare(f.session, "a/**", incomplete.callback(), Locality::Any, false);
  Queryable b = declare(f.session, "a/b/*", complete.callback(), Locality::Any, true);
  route_request(f, request_of(1, message::WireExpr::from_key("a/*/c"), "", QueryTarget::AllComplete));
  EXPECT_TRUE(incomplete.take().empty());
  EXPECT_EQ(complete.take().size(), 1u);
  route_request(f, request_of(2, message::WireExpr::from_key("a/*/c"), "", QueryTarget::All));
  EXPECT_EQ(incomplete.take().size(), 1u);
  EXPECT_EQ(complete.take().size(), 1u);
}

TEST(Queryable, RepliesAreCheckedAgainstTheQueryKeyAndInheritItsQos) {
  struct Case {
    const char* parameters;
    bool off_key_sent;
  } cases[] = {{"", false}, {"_anyke", true}, {"x=1;_anyke=yes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    QueryFixture f;
    Kept kept;
    Queryable q = declare(f.session, "a/*", kept.callback());
    route_request(f, request_of(4, message::WireExpr::from_key("a/b"), c.parameters, QueryTarget::BestMatching, 0x25));
    std::vector<Query> queries = kept.take();
    ASSERT_EQ(queries.size(), 1u);
    const Query& query = queries[0];
    auto off = query.reply(KeyExpr::try_from("x/y"), QBytes("off")).wait();
    EXPECT_EQ(off.has_value(), c.off_key_sent);
    if (!c.off_key_sent) {
      EXPECT_EQ(off.error().message(),
                "Attempted to reply on `x/y`, which does not intersect with query `a/b`, despite query only allowing "
                "replies on matching key expressions");
    }
    ASSERT_TRUE(query.reply(KeyExpr::try_from("a/b"), QBytes("on")).priority(Priority::RealTime).wait().has_value());
    ASSERT_TRUE(query.reply_err(QBytes("bad")).wait().has_value());
    EXPECT_TRUE(finals(f).empty());
    queries.clear();
    auto sent = responses(f);
    ASSERT_EQ(sent.size(), c.off_key_sent ? 3u : 2u);
    const message::Response& on = sent[sent.size() - 2];
    EXPECT_EQ(on.rid, 4u);
    EXPECT_EQ(on.wire_expr, message::WireExpr(0, "a/b", message::Mapping::Sender));
    EXPECT_EQ(on.ext_qos.as_u8(), 0x21);  // the query's BlockFirst, its own priority
    EXPECT_EQ(on.ext_respid, (protocol::EntityGlobalIdProto{f.session.qid(), q.id()}));
    const message::Response& err = sent.back();
    EXPECT_TRUE(std::holds_alternative<message::Err>(err.payload));
    EXPECT_EQ(err.wire_expr, message::WireExpr(0, "a/b", message::Mapping::Sender));
    EXPECT_EQ(err.ext_qos.as_u8(), 0x25);
    ASSERT_EQ(finals(f).size(), 1u);
    EXPECT_EQ(finals(f)[0].ext_qos.as_u8(), 0x25);
  }
}

TEST(Queryable, ALocalGetIsAnsweredByTheSessionsOwnQueryableOnTheCallingThread) {
  QueryFixture f;
  // The reply goes on a key the session declared: only mapping Receiver resolves it back.
  QResult<KeyExpr> declared = KeyExpr::try_from("a/b").value().declare(f.session.downgrade(), true);
  ASSERT_TRUE(declared.has_value());
  ASSERT_NE(declared->declaration(), nullptr);
  std::thread::id answered_on;
  Queryable q = declare(f.session, "a/*", Callback<Query>::from([&](Query query) {
                          answered_on = std::this_thread::get_id();
                          EXPECT_EQ(query.parameters().as_str(), "p=1");
                          ASSERT_TRUE(query.value().has_value());
                          EXPECT_EQ(test::text_of(query.value()->payload), "ask");
                          EXPECT_TRUE(query.reply(*declared, QBytes("answer")).wait().has_value());
                        }));
  log::CaptureSink sink;
  auto rx = f.session.get("a/b?p=1").payload(QBytes("ask")).allowed_destination(Locality::SessionLocal).wait();
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  auto got = test::take_now(*rx);
  ASSERT_EQ(texts(got.replies), std::vector<std::string>{"answer"});
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.replies[0].ok()->key_expr.as_str(), "a/b");
  EXPECT_EQ(got.replies[0].replier_id, (protocol::EntityGlobalIdProto{f.session.qid(), q.id()}));
  EXPECT_FALSE(sink.contains("unknown"));
  EXPECT_TRUE(f.requests().empty());
}

TEST(Queryable, ARoutedGetWhoseKeyDoesNotResolveIsLoggedAndStillEnds) {
  QueryFixture f;
  Kept kept;
  Queryable q = declare(f.session, "**", kept.callback());
  log::CaptureSink sink;
  route_request(f, request_of(8, message::WireExpr(42, "", message::Mapping::Sender)));
  bool logged = false;
  for (const auto& line : sink.lines()) {
    logged |= line.level == log::Level::error && line.target == kSessionLog &&
              line.text.starts_with("Received Query for unknown key_expr: ");
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(kept.take().empty());
  ASSERT_EQ(finals(f).size(), 1u);
  EXPECT_EQ(finals(f)[0].rid, 8u);
  EXPECT_EQ(finals(f)[0].ext_qos.as_u8(), 0x0D);
}

TEST(Queryable, AClosedSessionDropsIncomingGetsButAnswersThoseDeliveredBefore) {
  QueryFixture f;
  Kept kept;
  Queryable q = declare(f.session, "a/b", kept.callback());
  route_request(f, request_of(1, message::WireExpr::from_key("a/b")));
  std::vector<Query> before = kept.take();
  ASSERT_EQ(before.size(), 1u);
  // The face is replaced by one the close leaves alone, so the test can still call in.
  auto routing = f.runtime->faces()[0].session;
  ASSERT_TRUE(f.session.close().wait().has_value());
  const std::size_t sent = f.face().size();
  message::Request late = request_of(2, message::WireExpr::from_key("a/b"));
  routing->send_request(late);
  EXPECT_TRUE(kept.take().empty());
  EXPECT_EQ(f.face().size(), sent);
  ASSERT_TRUE(before[0].reply(KeyExpr::try_from("a/b"), QBytes("still")).wait().has_value());
  before.clear();
  EXPECT_EQ(f.face().size(), sent + 2);
  EXPECT_TRUE(std::move(q).undeclare().has_value());
  auto refused = f.session.declare_queryable(KeyExpr::try_from("a/b")).wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<SessionClosedError>());
}

TEST(Queryable, TwoNodesAnswerEachOthersGets) {
  test::TwoNodes nodes = test::open_two_nodes([](const Session&) {});
  ASSERT_TRUE(nodes.listening && nodes.connecting);
  const Session& a = *nodes.listening;
  const Session& b = *nodes.connecting;
  Queryable q = declare(a, "q/**", Callback<Query>::from([](Query query) {
                          EXPECT_TRUE(query.reply(KeyExpr::try_from("q/x"), QBytes("from a")).wait().has_value());
                        }));
  // b's routing must know the key to tell whether a queryable matches it.
  QResult<KeyExpr> key = KeyExpr::try_from("q/x").value().declare(b.downgrade(), true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(test::wait_for_remote(b, *key, net::runtime::MatchingStatusType::queryables(false)));
  auto rx = b.get("q/x").wait();
  ASSERT_TRUE(rx.has_value());
  auto got = drain(*rx);
  EXPECT_TRUE(got.ended);
  ASSERT_EQ(texts(got.replies), std::vector<std::string>{"from a"});
  EXPECT_EQ(got.replies[0].replier_id, (protocol::EntityGlobalIdProto{a.qid(), q.id()}));
}

}  // namespace
}  // namespace qurel
