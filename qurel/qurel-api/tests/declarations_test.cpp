// Declarations routing makes toward the session: expression ids, remote subscribers and
// queryables, liveliness tokens (as liveliness events and as answers to pending liveliness
// gets), the final marker of an interest, and a closed session.
#include <qurel/api/liveliness.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/push.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "liveliness_state.hpp"
#include "pubsub_support.hpp"
#include "query_support.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using test::declare_to;
using test::events;
using test::full;
using test::QueryFixture;
using test::Samples;

Subscriber liveliness_subscriber(const Session& s, std::string_view key, bool history, Samples& to) {
  auto sub = s.liveliness().declare_subscriber(KeyExpr::try_from(key)).history(history).callback(to.callback()).wait();
  EXPECT_TRUE(sub.has_value()) << sub.error();
  return std::move(sub).value();
}

bool logged_error(const log::CaptureSink& sink, std::string_view text) {
  for (const auto& line : sink.lines()) {
    if (line.level == log::Level::error && line.target == kSessionLog && line.text == text) return true;
  }
  return false;
}

TEST(Declarations, ADeclaredExpressionIdResolvesForSubscribersBeforeAndAfterAndOutlivesItsUndeclaration) {
  QueryFixture f;
  Samples wide, exact, later;
  Subscriber s1 = test::subscribe(f.session, "a/**", wide);
  declare_to(f.session, message::DeclareKeyExpr{.id = 7, .wire_expr = full("a/b")});
  Subscriber s2 = test::subscribe(f.session, "a/b", exact);
  Subscriber s3 = test::subscribe(f.session, "x/*", later);
  auto push = [&](std::string_view payload) {
    message::Put put;
    put.payload = QBytes(payload).into_qbuf();
    message::Push msg(message::WireExpr(7, "", message::Mapping::Sender), message::QoSType::default_qos(),
                      std::nullopt, message::NodeIdType{0}, std::move(put));
    f.routing().send_push(msg, protocol::Reliability::Reliable);
  };
  push("one");
  declare_to(f.session, message::UndeclareKeyExpr{.id = 7});
  push("two");
  for (Samples* got : {&wide, &exact}) {
    auto samples = got->get();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].key_expr.as_str(), "a/b");
    EXPECT_EQ(test::text_of(samples[1].payload), "two");
  }
  EXPECT_TRUE(later.get().empty());
}

TEST(Declarations, TokensGiveOnePutAndOneDeleteHoweverOftenTheyCome) {
  QueryFixture f;
  Samples live;
  Subscriber sub = liveliness_subscriber(f.session, "t/**", false, live);
  declare_to(f.session, message::DeclareToken{.id = 3, .wire_expr = full("t/a")});
  declare_to(f.session, message::DeclareToken{.id = 3, .wire_expr = full("t/a")});
  declare_to(f.session, message::UndeclareToken{.id = 3, .ext_wire_expr = full("t/a")});
  {
    // Undeclared again, with the empty expression under either mapping: nothing, not even an
    // error line.
    log::CaptureSink sink;
    for (auto mapping : {message::Mapping::Sender, message::Mapping::Receiver}) {
      declare_to(f.session, message::UndeclareToken{.id = 3, .ext_wire_expr = message::WireExpr(0, "", mapping)});
    }
    for (const auto& line : sink.lines()) EXPECT_NE(line.level, log::Level::error) << line.text;
  }
  // A token never seen, undeclared with its key: a Delete on that key.
  declare_to(f.session, message::UndeclareToken{.id = 9, .ext_wire_expr = full("t/z")});
  EXPECT_EQ(events(live.get()), (std::vector<std::string>{"Put t/a", "Delete t/a", "Delete t/z"}));
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->remote_tokens.empty());
}

TEST(Declarations, ATokenAnswerReachesItsPendingGetOrElseOnlyHistorySubscribers) {
  QueryFixture f;
  Samples plain, history;
  Subscriber s1 = liveliness_subscriber(f.session, "t/**", false, plain);
  Subscriber s2 = liveliness_subscriber(f.session, "t/**", true, history);
  auto [callback, rx] = into_handler<Reply>(FifoChannel{});
  SessionAccess::inner(f.session)->write()->liveliness_queries.emplace(
      40, std::make_shared<LivelinessQueryState>(LivelinessQueryState{std::move(callback), {}}));
  declare_to(f.session, message::DeclareToken{.id = 1, .wire_expr = full("t/a")}, 40);
  declare_to(f.session, message::DeclareToken{.id = 2, .wire_expr = full("t/b")}, 41);
  auto answers = test::take_now(rx);
  ASSERT_EQ(answers.replies.size(), 1u);
  ASSERT_NE(answers.replies[0].ok(), nullptr);
  EXPECT_EQ(answers.replies[0].ok()->key_expr.as_str(), "t/a");
  EXPECT_EQ(answers.replies[0].ok()->kind, SampleKind::Put);
  EXPECT_FALSE(answers.replies[0].replier_id.has_value());
  EXPECT_TRUE(plain.get().empty());
  EXPECT_EQ(events(history.get()), std::vector<std::string>{"Put t/b"});
  // The answer is not a tracked token; the other is.
  EXPECT_EQ(SessionAccess::inner(f.session)->read()->remote_tokens.count(1), 0u);
  EXPECT_EQ(SessionAccess::inner(f.session)->read()->remote_tokens.count(2), 1u);
  // The final ends the get.
  EXPECT_FALSE(answers.ended);
  declare_to(f.session, message::DeclareFinal{}, 40);
  EXPECT_TRUE(test::take_now(rx).ended);
}

TEST(Declarations, RemoteSubscribersAndQueryablesAreTrackedAndUnknownIdsLogged) {
  QueryFixture f;
  declare_to(f.session, message::DeclareSubscriber{.id = 1, .wire_expr = full("a/b")});
  declare_to(f.session, message::DeclareSubscriber{.id = 1, .wire_expr = full("a/c")});
  declare_to(f.session, message::DeclareQueryable{.id = 2, .wire_expr = full("q/a"), .ext_info = {.complete = true}});
  {
    auto state = SessionAccess::inner(f.session)->read();
    ASSERT_EQ(state->remote_subscribers.count(1), 1u);
    EXPECT_EQ(state->remote_subscribers.at(1).as_str(), "a/c");
    ASSERT_EQ(state->remote_queryables.count(2), 1u);
    EXPECT_EQ(state->remote_queryables.at(2).first.as_str(), "q/a");
    EXPECT_TRUE(state->remote_queryables.at(2).second);
  }
  declare_to(f.session, message::UndeclareSubscriber{.id = 1, .ext_wire_expr = {}});
  declare_to(f.session, message::UndeclareQueryable{.id = 2, .ext_wire_expr = {}});
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->remote_subscribers.empty());
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->remote_queryables.empty());
  log::CaptureSink sink;
  declare_to(f.session, message::UndeclareSubscriber{.id = 1, .ext_wire_expr = {}});
  declare_to(f.session, message::UndeclareQueryable{.id = 2, .ext_wire_expr = {}});
  declare_to(f.session, message::DeclareFinal{});
  declare_to(f.session, message::DeclareSubscriber{.id = 5, .wire_expr = message::WireExpr(99, "", message::Mapping::Sender)});
  EXPECT_TRUE(logged_error(sink, "Received Undeclare Subscriber for unknown id: 1"));
  EXPECT_TRUE(logged_error(sink, "Received Undeclare Queryable for unknown id: 2"));
  EXPECT_TRUE(logged_error(sink, "Received DeclareFinal without interest id"));
  bool unresolved = false;
  for (const auto& line : sink.lines()) {
    unresolved |= line.level == log::Level::error &&
                  line.text.starts_with("Received DeclareSubscriber for unknown wire_expr: Remote resource 99 not found");
  }
  EXPECT_TRUE(unresolved);
}

TEST(Declarations, AClosedSessionIgnoresDeclarationsButStillEndsPendingLivelinessGets) {
  QueryFixture f;
  auto [callback, rx] = into_handler<Reply>(FifoChannel{});
  SessionAccess::inner(f.session)->write()->liveliness_queries.emplace(
      4, std::make_shared<LivelinessQueryState>(LivelinessQueryState{std::move(callback), {}}));
  // Closed by hand, keeping the tables, as a close is between taking the face and the tables.
  std::shared_ptr<net::primitives::Primitives> face =
      std::exchange(SessionAccess::inner(f.session)->write()->primitives_, nullptr);
  declare_to(f.session, message::DeclareSubscriber{.id = 1, .wire_expr = full("a/b")});
  declare_to(f.session, message::DeclareKeyExpr{.id = 3, .wire_expr = full("a/b")});
  declare_to(f.session, message::DeclareToken{.id = 2, .wire_expr = full("t/a")});
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->remote_subscribers.empty());
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->remote_tokens.empty());
  EXPECT_EQ(SessionAccess::inner(f.session)->read()->remote_resources.get(3), nullptr);
  declare_to(f.session, message::DeclareFinal{}, 4);
  EXPECT_TRUE(test::take_now(rx).ended);
  SessionAccess::inner(f.session)->write()->primitives_ = std::move(face);
}

}  // namespace
}  // namespace qurel
