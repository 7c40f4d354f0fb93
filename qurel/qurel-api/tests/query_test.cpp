// Gets: the request a get sends, the resolution of Auto, the consolidation of replies, error
// replies, the checks on reply keys and ids, the timeout, the close, cancellation through a
// token, the ids' wrap, and the failures that send nothing.
#include <qurel/api/cancellation.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "query_support.hpp"
#include "deadlines.hpp"
#include "query_state.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::QueryFixture;
using test::reply_msg;
using test::stamp;
using test::take_now;
using test::texts;

bool logged(const log::CaptureSink& sink, log::Level level, std::string_view text) {
  for (const auto& line : sink.lines()) {
    if (line.level == level && line.target == kSessionLog && line.text == text) return true;
  }
  return false;
}

// A reply and a final for `rid` are logged as unknown and ignored.
void expect_unknown_id(const QueryFixture& f, std::uint32_t rid) {
  log::CaptureSink sink;
  f.respond(reply_msg(rid, "a/b", "late"));
  f.final_of(rid);
  EXPECT_TRUE(logged(sink, log::Level::warn, fmt::format("Received ReplyData for unknown Query: {}", rid)));
  EXPECT_TRUE(logged(sink, log::Level::warn, fmt::format("Received ResponseFinal for unknown Request: {}", rid)));
}

TEST(Query, ADefaultGetSendsItsRequestAndDeliversOneReplyPerKeyOnceBothFinalsCame) {
  QueryFixture f;
  auto rx = f.session.get("a/**").wait();
  ASSERT_TRUE(rx.has_value()) << rx.error();
  auto requests = f.requests();
  ASSERT_EQ(requests.size(), 1u);
  const message::Request& req = requests[0];
  EXPECT_EQ(req.id, 0u);
  EXPECT_EQ(req.wire_expr, message::WireExpr(0, "a/**", message::Mapping::Sender));
  EXPECT_EQ(req.ext_qos.as_u8(), 0x0D);
  EXPECT_EQ(req.ext_target, QueryTarget::BestMatching);
  EXPECT_EQ(req.payload.consolidation, ConsolidationMode::Latest);
  EXPECT_EQ(req.ext_timeout, std::chrono::milliseconds(10000));

  // The local side has no queryable and ended at once; routing's final is still due.
  f.respond(reply_msg(0, "a/b", "b1", stamp(1)));
  f.respond(reply_msg(0, "a/c", "c1", stamp(1)));
  f.respond(reply_msg(0, "a/b", "b2", stamp(2)));
  auto early = take_now(*rx);
  EXPECT_TRUE(early.replies.empty());
  EXPECT_FALSE(early.ended);
  f.final_of(0);
  auto all = drain(*rx);
  EXPECT_EQ(texts(all.replies), (std::vector<std::string>{"b2", "c1"}));
  EXPECT_TRUE(all.ended);
  expect_unknown_id(f, 0);
}

TEST(Query, AutoResolvesByTheTimeParameterAndAnExplicitModeStays) {
  struct Case {
    const char* selector;
    std::optional<ConsolidationMode> mode;
    ConsolidationMode sent;
  } cases[] = {
      {"a/b", std::nullopt, ConsolidationMode::Latest},
      {"a/b?_time=[now(-1h)..]", std::nullopt, ConsolidationMode::None},
      {"a/b?x=1;_time=not a time", std::nullopt, ConsolidationMode::None},
      {"a/b?_time", std::nullopt, ConsolidationMode::None},
      {"a/b?_time=[..]", ConsolidationMode::Monotonic, ConsolidationMode::Monotonic},
      {"a/b", ConsolidationMode::None, ConsolidationMode::None},
  };
  QueryFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto builder = f.session.get(c.selector).allowed_destination(Locality::Remote);
    if (c.mode) builder = std::move(builder).consolidation({*c.mode});
    ASSERT_TRUE(std::move(builder).wait().has_value());
    EXPECT_EQ(f.requests().back().payload.consolidation, c.sent);
  }
}

TEST(Query, RepliesAreConsolidatedByMode) {
  struct In {
    const char* key;
    const char* payload;
    std::optional<std::uint64_t> time;
  };
  struct Case {
    const char* name;
    ConsolidationMode mode;
    std::vector<In> in;
    std::vector<std::string> at_once;
    std::vector<std::string> at_final;
  } cases[] = {
      {"latest, equal stamps: the later arrival",
       ConsolidationMode::Latest,
       {{"a/b", "1", 5}, {"a/b", "2", 5}},
       {},
       {"2"}},
      {"latest, absent after present: dropped",
       ConsolidationMode::Latest,
       {{"a/b", "1", 5}, {"a/b", "2", {}}},
       {},
       {"1"}},
      {"latest, present after absent: replaces",
       ConsolidationMode::Latest,
       {{"a/b", "1", {}}, {"a/b", "2", 5}},
       {},
       {"2"}},
      {"latest, older: dropped", ConsolidationMode::Latest, {{"a/b", "1", 5}, {"a/b", "2", 4}}, {}, {"1"}},
      {"monotonic",
       ConsolidationMode::Monotonic,
       {{"a/b", "1", 5}, {"a/b", "2", 3}, {"a/b", "3", 5}, {"a/c", "4", 1}},
       {"1", "3", "4"},
       {}},
      {"none: duplicates and older ones too",
       ConsolidationMode::None,
       {{"a/b", "1", 5}, {"a/b", "1", 5}, {"a/b", "2", 3}},
       {"1", "1", "2"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryFixture f;
    auto rx = f.session.get("a/*").consolidation({c.mode}).allowed_destination(Locality::Remote).wait();
    ASSERT_TRUE(rx.has_value());
    for (const In& in : c.in) {
      f.respond(reply_msg(0, in.key, in.payload, in.time ? std::make_optional(stamp(*in.time)) : std::nullopt));
    }
    auto at_once = take_now(*rx);
    EXPECT_EQ(texts(at_once.replies), c.at_once);
    EXPECT_FALSE(at_once.ended);
    f.final_of(0);
    auto rest = drain(*rx);
    EXPECT_EQ(texts(rest.replies), c.at_final);
    EXPECT_TRUE(rest.ended);
  }
}

TEST(Query, TimestampsOrderByTimeThenByClockIdAsUnsignedBytes) {
  QueryFixture f;
  auto rx =
      f.session.get("a/b").consolidation({ConsolidationMode::Monotonic}).allowed_destination(Locality::Remote).wait();
  ASSERT_TRUE(rx.has_value());
  f.respond(reply_msg(0, "a/b", "low id", stamp(5, 0x01)));
  f.respond(reply_msg(0, "a/b", "high id", stamp(5, 0xF0)));      // later: delivered
  f.respond(reply_msg(0, "a/b", "back to low", stamp(5, 0x02)));  // earlier: dropped
  EXPECT_EQ(texts(take_now(*rx).replies), (std::vector<std::string>{"low id", "high id"}));
}

TEST(Query, AnErrorReplyComesAtOnceUnderEveryModeWithItsResponderAndCompletesNothing) {
  const protocol::EntityGlobalIdProto responder{stamp(0, 7).id, 42};
  for (ConsolidationMode mode : {ConsolidationMode::None, ConsolidationMode::Monotonic, ConsolidationMode::Latest}) {
    SCOPED_TRACE(fmt::format("{}", mode));
    QueryFixture f;
    auto rx = f.session.get("a/b").consolidation({mode}).allowed_destination(Locality::Remote).wait();
    ASSERT_TRUE(rx.has_value());
    f.respond(test::err_msg(0, "boom", responder));
    auto now = take_now(*rx);
    ASSERT_EQ(texts(now.replies), (std::vector<std::string>{"!boom"}));
    EXPECT_EQ(now.replies[0].replier_id, responder);
    EXPECT_FALSE(now.ended);
    EXPECT_EQ(SessionAccess::inner(f.session)->read()->queries.count(0), 1u);
  }
}

TEST(Query, AReplyOffTheQueryKeyIsDroppedUnlessTheParametersHoldAnyke) {
  struct Case {
    const char* selector;
    bool delivered;
  } cases[] = {{"a/b", false}, {"a/b?_anyke", true}, {"a/b?x=1;_anyke=", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    QueryFixture f;
    auto rx =
        f.session.get(c.selector).consolidation({ConsolidationMode::None}).allowed_destination(Locality::Remote).wait();
    ASSERT_TRUE(rx.has_value());
    log::CaptureSink sink;
    f.respond(reply_msg(0, "x/y", "off"));
    EXPECT_EQ(take_now(*rx).replies.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(logged(sink, log::Level::warn,
                     "Received Reply for `x/y` from `None`, which didn't match query `a/b?`: dropping Reply."),
              !c.delivered);
  }
  expect_unknown_id(QueryFixture(), 9);
}

TEST(Query, ATimeoutDeliversTheHeldRepliesThenTimeoutThenTheEnd) {
  // The final and the replies must reach the session before the deadlines they are meant to
  // beat, and a loaded machine can take longer than a short timeout between two steps: a run
  // whose steps came late is run again with timeouts twice as long.
  for (std::chrono::milliseconds timeout = 50ms;; timeout *= 2) {
    ASSERT_LE(timeout, 12800ms) << "the steps never reached the session before the deadlines";
    QueryFixture f;
    const auto start = std::chrono::steady_clock::now();
    // Completed before its deadline: its timeout must find nothing.
    auto done = f.session.get("a/b").allowed_destination(Locality::Remote).timeout(timeout).wait();
    ASSERT_TRUE(done.has_value());
    f.final_of(0);
    auto rx = f.session.get("a/*").allowed_destination(Locality::Remote).timeout(2 * timeout).wait();
    ASSERT_TRUE(rx.has_value());
    f.respond(reply_msg(1, "a/c", "c"));
    f.respond(reply_msg(1, "a/b", "b"));
    if (std::chrono::steady_clock::now() - start >= timeout) continue;
    auto got = drain(*rx);
    ASSERT_TRUE(got.ended);
    ASSERT_EQ(texts(got.replies), (std::vector<std::string>{"b", "c", "!Timeout"}));
    EXPECT_EQ(got.replies[2].err()->encoding.id(), 1u);
    EXPECT_FALSE(got.replies[2].replier_id.has_value());
    // The earlier deadline was served before the later one: the completed get saw only its end.
    auto first = take_now(*done);
    EXPECT_TRUE(first.replies.empty());
    EXPECT_TRUE(first.ended);
    return;
  }
}

// The deadline decides, not when the timer task runs: what comes after it (a late answer, or
// routing's own "Timeout" for a silent destination) ends the get with the session's timeout
// alone, even while the timer has not run yet (a busy pool).
TEST(Query, WhatArrivesAfterTheDeadlineEndsTheGetWithTheSessionsTimeoutAlone) {
  const protocol::EntityGlobalIdProto router{protocol::QurelIdProto::rand(), 0};
  const struct {
    const char* name;
    message::Response late;
  } cases[] = {
      {"a late answer", reply_msg(0, "a/b", "late")},
      {"routing's timeout", test::err_msg(0, "Timeout", router)},
  };
  for (const auto& c : cases) {
    QueryFixture f;
    // Held until the end: its deadline passing must deliver it before the timeout.
    auto rx = f.session.get("a/*").allowed_destination(Locality::Remote).timeout(10s).wait();
    ASSERT_TRUE(rx.has_value()) << c.name;
    f.respond(reply_msg(0, "a/c", "held"));
    // Its timer is 10 s away: the deadline passed, the timer did not run.
    SessionAccess::inner(f.session)->write()->queries.at(0)->deadline = SessionDeadlines::Clock::now() - 1ms;
    message::Response late = c.late;
    f.respond(late);
    auto got = take_now(*rx);
    EXPECT_EQ(texts(got.replies), (std::vector<std::string>{"held", "!Timeout"})) << c.name;
    ASSERT_EQ(got.replies.size(), 2u) << c.name;
    EXPECT_FALSE(got.replies[1].replier_id.has_value()) << c.name << ": the session's own timeout";
    EXPECT_TRUE(got.ended) << c.name;
    expect_unknown_id(f, 0);
  }
  // A final after the deadline ends it the same way.
  QueryFixture f;
  auto rx = f.session.get("a/b").allowed_destination(Locality::Remote).timeout(10s).wait();
  ASSERT_TRUE(rx.has_value());
  SessionAccess::inner(f.session)->write()->queries.at(0)->deadline = SessionDeadlines::Clock::now() - 1ms;
  f.final_of(0);
  auto got = take_now(*rx);
  EXPECT_EQ(texts(got.replies), (std::vector<std::string>{"!Timeout"}));
  EXPECT_TRUE(got.ended);
}

TEST(Query, TheDeadlinesOfEndedGetsDoNotPileUp) {
  QueryFixture f;
  for (std::uint32_t id = 0; id < 300; ++id) {
    auto rx = f.session.get("a/b").allowed_destination(Locality::Remote).wait();
    ASSERT_TRUE(rx.has_value());
    f.final_of(id);
  }
  EXPECT_LE(SessionAccess::inner(f.session)->deadlines->size(), 40u);
}

TEST(Query, ClosingTheSessionEndsAPendingGetWithoutAnErrorReply) {
  QueryFixture f;
  // A deadline far beyond the test: the close, not the timeout, must end the get.
  auto rx = f.session.get("a/b").allowed_destination(Locality::Remote).timeout(60s).wait();
  ASSERT_TRUE(rx.has_value());
  f.respond(reply_msg(0, "a/b", "held"));
  ASSERT_TRUE(f.session.close().wait().has_value());
  auto got = drain(*rx);
  EXPECT_TRUE(got.replies.empty());
  EXPECT_TRUE(got.ended);
  auto refused = f.session.get("a/b").wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<SessionClosedError>());
}

TEST(Query, CancellingThroughATokenEndsTheGetWithNothingMore) {
  QueryFixture f;
  CancellationToken token;
  auto rx = f.session.get("a/b").allowed_destination(Locality::Remote).cancellation_token(token).wait();
  ASSERT_TRUE(rx.has_value());
  f.respond(reply_msg(0, "a/b", "held"));
  // cancel() returns once the get's callback is released: the channel has ended by then.
  ASSERT_TRUE(token.cancel().has_value());
  EXPECT_TRUE(token.is_cancelled());
  auto got = take_now(*rx);
  EXPECT_TRUE(got.replies.empty());
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->queries.empty());
  // The get (id 0) is gone: cancelling it again finds nothing.
  const QResult<void> again = SessionAccess::cancel_query(f.session, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Unable to find query 0");
  EXPECT_TRUE(again.error().is<EntityNotFound>());

  const std::size_t sent = f.face().size();
  auto refused = f.session.get("a/b").cancellation_token(token).wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Query was cancelled");
  EXPECT_TRUE(refused.error().is<QueryCancelled>());
  EXPECT_EQ(f.face().size(), sent);
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->queries.empty());
}

TEST(Query, AGetThatEndsReleasesItsCancelHandler) {
  QueryFixture f;
  CancellationToken token;
  auto rx = f.session.get("a/b").allowed_destination(Locality::Remote).cancellation_token(token).wait();
  ASSERT_TRUE(rx.has_value());
  f.final_of(0);
  EXPECT_TRUE(drain(*rx).ended);
  // Its handler (id 0) was removed with the callback: nothing is left to remove.
  EXPECT_FALSE(token.remove_on_cancel_handler(0));
  // A handler registered now is the next id; cancel runs it once.
  int runs = 0;
  auto id = token.add_on_cancel_handler_inner([&runs] {
    ++runs;
    return QResult<void>{};
  });
  ASSERT_TRUE(std::holds_alternative<std::size_t>(id));
  EXPECT_EQ(std::get<std::size_t>(id), 1u);
  ASSERT_TRUE(token.cancel().has_value());
  EXPECT_EQ(runs, 1);
  auto refused = token.add_on_cancel_handler_inner([] { return QResult<void>{}; });
  EXPECT_FALSE(std::holds_alternative<std::size_t>(refused));
}

TEST(Query, AWrappedIdReplacesTheStillPendingGet) {
  QueryFixture f;
  SessionAccess::inner(f.session)->query_id_counter.store(0xFFFFFFFFu);
  auto old = f.session.get("a/b").allowed_destination(Locality::Remote).wait();
  ASSERT_TRUE(old.has_value());
  auto wrapped = f.session.get("a/c").allowed_destination(Locality::Remote).wait();
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(f.requests().back().id, 0u);
  SessionAccess::inner(f.session)->query_id_counter.store(0xFFFFFFFFu);
  auto replacing = f.session.get("a/d").allowed_destination(Locality::Remote).wait();
  ASSERT_TRUE(replacing.has_value());
  EXPECT_TRUE(take_now(*old).ended);
  EXPECT_FALSE(take_now(*replacing).ended);
}

TEST(Query, AnInvalidSelectorSendsNothing) {
  QueryFixture f;
  auto refused = f.session.get("a//b").wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(f.requests().empty());
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->queries.empty());
}

TEST(Query, ACallbackGetAndTheBuilderSetters) {
  QueryFixture f;
  std::vector<std::string> got;
  bool ended = false;
  CancellationToken unused;
  auto done = f.session.get("a/b?p=1")
                  .target(QueryTarget::AllComplete)
                  .congestion_control(CongestionControl::Drop)
                  .priority(Priority::RealTime)
                  .express(true)
                  .payload(QBytes("q"))
                  .attachment(QBytes("att"))
                  .allowed_destination(Locality::Remote)
                  .timeout(1234ms)
                  .callback([&got, guard = std::make_shared<test::OnDrop>([&ended] { ended = true; })](Reply r) {
                    got.push_back(test::text_of(r.ok()->payload));
                  })
                  .wait();
  ASSERT_TRUE(done.has_value());
  const message::Request req = f.requests().back();
  EXPECT_EQ(req.ext_target, QueryTarget::AllComplete);
  EXPECT_EQ(req.ext_qos.as_u8(), 0x10 | 0x01);
  EXPECT_EQ(req.ext_timeout, 1234ms);
  EXPECT_EQ(req.payload.parameters, "p=1");
  ASSERT_TRUE(req.payload.ext_body.has_value());
  EXPECT_EQ(test::text_of(QBytes(req.payload.ext_body->payload)), "q");
  EXPECT_EQ(req.payload.ext_body->encoding.id, 0u);
  ASSERT_TRUE(req.payload.ext_attachment.has_value());
  EXPECT_EQ(test::text_of(QBytes(*req.payload.ext_attachment)), "att");
  f.respond(reply_msg(req.id, "a/b", "r"));
  EXPECT_FALSE(ended);
  f.final_of(req.id);
  EXPECT_EQ(got, std::vector<std::string>{"r"});
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace qurel
