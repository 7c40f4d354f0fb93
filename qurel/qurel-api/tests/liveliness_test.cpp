// Liveliness: the messages of tokens, liveliness subscribers and liveliness gets, the history
// replay, the ends of a liveliness get (final, timeout, cancellation, close), the shared id
// counter, and tokens between two nodes over TCP loopback.
#include <qurel/api/liveliness.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pubsub_support.hpp"
#include "query_support.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::declare_to;
using test::events;
using test::full;
using test::QueryFixture;
using test::Samples;
using test::take_now;
using test::texts;


std::vector<message::Interest> interests(const QueryFixture& f) {
  std::vector<message::Interest> out;
  for (const auto& r : f.face().received()) {
    if (const auto* m = std::get_if<message::Interest>(&r)) out.push_back(*m);
  }
  return out;
}


TEST(Liveliness, ATokenIsDeclaredAndUndeclaredOnceUnderOneId) {
  QueryFixture f;
  auto token = f.session.liveliness().declare_token(KeyExpr::try_from("t/a")).wait();
  ASSERT_TRUE(token.has_value()) << token.error();
  const std::uint32_t id = token->id();
  ASSERT_TRUE(std::move(*token).undeclare().has_value());
  token = std::unexpected(QError("dropped"));  // the handle goes: nothing more is sent
  auto declares = api::testing::declares(f.face());
  ASSERT_EQ(declares.size(), 2u);
  const auto* declared = std::get_if<message::DeclareToken>(&declares[0].body);
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(declared->id, id);
  EXPECT_EQ(declared->wire_expr, full("t/a"));
  EXPECT_EQ(declares[0].ext_qos.as_u8(), 0x08);
  const auto* undeclared = std::get_if<message::UndeclareToken>(&declares[1].body);
  ASSERT_NE(undeclared, nullptr);
  EXPECT_EQ(undeclared->id, id);
  EXPECT_EQ(undeclared->ext_wire_expr, message::WireExpr(0, "", message::Mapping::Receiver));

  // A token dropped after the close sends nothing and logs nothing.
  auto late = f.session.liveliness().declare_token(KeyExpr::try_from("t/b")).wait();
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(f.session.close().wait().has_value());
  const std::size_t sent = f.face().size();
  EXPECT_TRUE(std::move(*late).undeclare().has_value());
  EXPECT_EQ(f.face().size(), sent);
  auto refused = f.session.liveliness().declare_token(KeyExpr::try_from("t/c")).wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<SessionClosedError>());
}

TEST(Liveliness, ASubscriberWithHistoryGetsTheKnownTokensReplayedAndAsksForCurrentAndFuture) {
  for (bool history : {true, false}) {
    SCOPED_TRACE(history ? "history" : "no history");
    QueryFixture f;
    declare_to(f.session, message::DeclareToken{.id = 1, .wire_expr = full("t/a")});
    declare_to(f.session, message::DeclareToken{.id = 2, .wire_expr = full("x/b")});
    declare_to(f.session, message::DeclareToken{.id = 3, .wire_expr = full("t/c")});
    Samples samples;
    auto sub = f.session.liveliness()
                   .declare_subscriber(KeyExpr::try_from("t/**"))
                   .history(history)
                   .callback(samples.callback())
                   .wait();
    ASSERT_TRUE(sub.has_value()) << sub.error();
    auto sent = interests(f);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, sub->id());
    EXPECT_EQ(sent[0].mode, history ? message::InterestMode::CurrentFuture : message::InterestMode::Future);
    EXPECT_EQ(sent[0].options.as_u8(), 0x09);
    EXPECT_EQ(sent[0].ext_qos.as_u8(), 0x08);
    EXPECT_EQ(sent[0].wire_expr, full("t/**"));
    EXPECT_TRUE(api::testing::declares(f.face()).empty()) << "no prefix declaration for liveliness keys";
    if (history) {
      auto got = events(samples.wait_for(2));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"Put t/a", "Put t/c"}));
    }
    // Live events come through either way.
    declare_to(f.session, message::DeclareToken{.id = 4, .wire_expr = full("t/d")});
    auto all = events(samples.wait_for(history ? 3 : 1));
    EXPECT_EQ(all.back(), "Put t/d");
    EXPECT_EQ(all.size(), history ? 3u : 1u);
  }
}

TEST(Liveliness, AGetAsksForCurrentTokensAndEndsWithItsFinal) {
  QueryFixture f;
  auto rx = f.session.liveliness().get(KeyExpr::try_from("t/**")).wait();
  ASSERT_TRUE(rx.has_value()) << rx.error();
  auto sent = interests(f);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mode, message::InterestMode::Current);
  EXPECT_EQ(sent[0].options.as_u8(), 0x09);
  EXPECT_EQ(sent[0].ext_qos.as_u8(), 0x05);
  EXPECT_EQ(sent[0].wire_expr, full("t/**"));
  const std::uint32_t id = sent[0].id;
  declare_to(f.session, message::DeclareToken{.id = 10, .wire_expr = full("t/a")}, id);
  declare_to(f.session, message::DeclareToken{.id = 11, .wire_expr = full("t/b")}, id);
  declare_to(f.session, message::DeclareFinal{}, id);
  auto got = drain(*rx);
  EXPECT_TRUE(got.ended);
  ASSERT_EQ(got.replies.size(), 2u);
  EXPECT_EQ(got.replies[0].ok()->key_expr.as_str(), "t/a");
  EXPECT_EQ(got.replies[1].ok()->key_expr.as_str(), "t/b");
  // The next entity takes the next id of the same counter.
  Samples samples;
  auto sub = f.session.liveliness().declare_subscriber(KeyExpr::try_from("t/**")).callback(samples.callback()).wait();
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->id(), id + 1);
}

TEST(Liveliness, AGetWithoutFinalTimesOutOnceAndATimeoutAfterTheFinalDoesNothing) {
  // The final must reach the session before the first deadline, and a loaded machine can take
  // longer than a short timeout between two steps: a run whose final came late is run again
  // with timeouts twice as long.
  for (std::chrono::milliseconds timeout = 50ms;; timeout *= 2) {
    ASSERT_LE(timeout, 12800ms) << "the final never reached the session before the deadline";
    QueryFixture f;
    const auto start = std::chrono::steady_clock::now();
    auto answered = f.session.liveliness().get(KeyExpr::try_from("t/a")).timeout(timeout).wait();
    ASSERT_TRUE(answered.has_value());
    declare_to(f.session, message::DeclareFinal{}, interests(f).back().id);
    if (std::chrono::steady_clock::now() - start >= timeout) continue;
    auto silent = f.session.liveliness().get(KeyExpr::try_from("t/b")).timeout(2 * timeout).wait();
    ASSERT_TRUE(silent.has_value());
    auto got = drain(*silent);
    EXPECT_TRUE(got.ended);
    ASSERT_EQ(texts(got.replies), std::vector<std::string>{"!Timeout"});
    EXPECT_EQ(got.replies[0].err()->encoding.id(), 1u);
    // The earlier deadline was served first: the answered get saw only its end.
    auto first = take_now(*answered);
    EXPECT_TRUE(first.replies.empty());
    EXPECT_TRUE(first.ended);
    return;
  }
}

TEST(Liveliness, AGetEndsQuietlyWhenCancelledOrWhenTheSessionCloses) {
  QueryFixture f;
  CancellationToken token;
  auto cancelled = f.session.liveliness().get(KeyExpr::try_from("t/a")).cancellation_token(token).wait();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(token.cancel().has_value());
  auto got = take_now(*cancelled);
  EXPECT_TRUE(got.replies.empty());
  EXPECT_TRUE(got.ended);
  const std::size_t sent = f.face().size();
  auto refused = f.session.liveliness().get(KeyExpr::try_from("t/a")).cancellation_token(token).wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Query was cancelled");
  EXPECT_TRUE(refused.error().is<QueryCancelled>());
  EXPECT_EQ(f.face().size(), sent);

  // A deadline far beyond the test: the close, not the timeout, must end the get.
  auto pending = f.session.liveliness().get(KeyExpr::try_from("t/a")).timeout(60s).wait();
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(f.session.close().wait().has_value());
  auto closed = drain(*pending);
  EXPECT_TRUE(closed.replies.empty());
  EXPECT_TRUE(closed.ended);
}

TEST(Liveliness, TwoNodesSeeEachOthersTokensComeAndGo) {
  test::TwoNodes nodes = test::open_two_nodes([](const Session&) {});
  ASSERT_TRUE(nodes.listening && nodes.connecting);
  Session& a = *nodes.listening;
  const Session& b = *nodes.connecting;
  auto token = a.liveliness().declare_token(KeyExpr::try_from("alive/a")).wait();
  ASSERT_TRUE(token.has_value());
  Samples seen;
  auto sub =
      b.liveliness().declare_subscriber(KeyExpr::try_from("alive/**")).history(true).callback(seen.callback()).wait();
  ASSERT_TRUE(sub.has_value());
  ASSERT_EQ(events(seen.wait_for(1)), std::vector<std::string>{"Put alive/a"});

  auto rx = b.liveliness().get(KeyExpr::try_from("alive/**")).wait();
  ASSERT_TRUE(rx.has_value());
  auto listed = drain(*rx);
  EXPECT_TRUE(listed.ended);
  ASSERT_EQ(listed.replies.size(), 1u);
  EXPECT_EQ(listed.replies[0].ok()->key_expr.as_str(), "alive/a");

  ASSERT_TRUE(std::move(*token).undeclare().has_value());
  ASSERT_EQ(events(seen.wait_for(2)), (std::vector<std::string>{"Put alive/a", "Delete alive/a"}));

  auto second = a.liveliness().declare_token(KeyExpr::try_from("alive/b")).wait();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(events(seen.wait_for(3)).back(), "Put alive/b");
  ASSERT_TRUE(a.close().wait().has_value());
  ASSERT_EQ(events(seen.wait_for(4)).back(), "Delete alive/b");
}

}  // namespace
}  // namespace qurel
