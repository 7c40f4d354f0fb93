#include <velko/core/session.hpp>
#include <velko/core/test_support/core_calls.hpp>
#include <velko/core/test_support/loopback_pair.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/liveliness.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace session_queries_test {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
using velko::core::E2eCipher;
using velko::core::LivelinessEvent;
using velko::core::Result;
using velko::core::Sample;
using velko::core::Session;
using velko::core::test_support::LoopbackPair;
using velko::core::test_support::org_info;
using velko::core::test_support::outcome;
using velko::core::test_support::run;
using velko::core::test_support::LoopbackPairOptions;

E2eCipher test_cipher() {
  static const std::string key = E2eCipher::generate_key_base64();
  return E2eCipher::from_base64(key).value();
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The first session of a pair answers and declares (alice, a core session on it); the second
// asks (bob). Both of organisation acme.
class Queries : public ::testing::Test {
 protected:
  Queries()
      : pair_(LoopbackPairOptions{.queries_default_timeout = 3s}),
        alice_(Session::from_existing(pair_.first(), org_info())),
        bob_(Session::from_existing(pair_.second(), org_info())) {}

  // A queryable on the first session answering every query with `reply` on `key`, or holding it
  // unanswered when `reply` is nothing; an error reply besides when `also_error`.
  qurel::Queryable answer(std::string key, std::optional<qurel::QBytes> reply, bool also_error = false) {
    auto held = std::make_shared<std::vector<qurel::Query>>();
    auto held_lock = std::make_shared<std::mutex>();
    auto queryable = pair_.first()
                         .declare_queryable(qurel::KeyExpr::try_from(key))
                         .callback([key, reply, also_error, held, held_lock](qurel::Query query) {
                           if (also_error) (void)query.reply_err(qurel::QBytes("refused")).wait();
                           if (!reply) {
                             std::lock_guard lock(*held_lock);
                             held->push_back(std::move(query));
                             return;
                           }
                           (void)query.reply(qurel::KeyExpr::try_from(key), *reply).wait();
                         })
                         .wait();
    EXPECT_TRUE(queryable) << queryable.error();
    return std::move(*queryable);
  }

  // Bob's get of `key` once the answers have routes to him (a get without them ends empty).
  Result<std::vector<Sample>> routed_get(const std::string& key) {
    Result<std::vector<Sample>> got = std::vector<Sample>();
    EXPECT_TRUE(eventually([&] {
      got = run(bob_.get(key, 2s));
      return !got || !got->empty();
    }));
    return got;
  }

  LoopbackPair pair_;
  Session alice_;
  Session bob_;
};

TEST_F(Queries, GetAsksTheResolvedKeyAndKeepsOnlySampleReplies) {
  auto state = answer("velko/acme/robots/r1/state", qurel::QBytes("idle"), true);
  const Sample idle{.key = "robots/r1/state", .payload = bytes("idle")};
  auto got = routed_get("robots/r1/state");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::vector<Sample>{idle});
  got = run(bob_.get("velko/acme/robots/r1/state", 2s));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::vector<Sample>{idle});
  // Text after "?" is the query's parameters, not a part of the key.
  got = run(bob_.get("robots/r1/state?x=1", 2s));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::vector<Sample>{idle});
}

TEST_F(Queries, AGetNobodyAnswersEndsEmptyByItsLimit) {
  auto got = run(bob_.get("robots/nobody", 200ms));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());

  auto holding = answer("velko/acme/robots/slow", std::nullopt);
  // Once the query reaches the holder, the get ends by its limit.
  ASSERT_TRUE(eventually([&] {
    const auto start = std::chrono::steady_clock::now();
    got = run(bob_.get("robots/slow", 300ms));
    return std::chrono::steady_clock::now() - start >= 300ms;
  }));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(outcome(run(bob_.get("", 200ms))).substr(0, 7), "qurel: ");
}

TEST_F(Queries, SealedRepliesOpenAndOneThatDoesNotFailsTheGet) {
  bob_.set_e2e(test_cipher());
  auto sealed = test_cipher().seal("velko/acme/r1/a", bytes("secret"));
  ASSERT_TRUE(sealed);
  auto good = answer("velko/acme/r1/a", qurel::QBytes(std::move(*sealed)));
  auto got = routed_get("r1/a");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<Sample>{{.key = "r1/a", .payload = bytes("secret")}}));

  auto foreign = E2eCipher::from_base64(E2eCipher::generate_key_base64()).value().seal("velko/acme/r1/b", bytes("x"));
  ASSERT_TRUE(foreign);
  auto rogue = answer("velko/acme/r1/b", qurel::QBytes(std::move(*foreign)));
  ASSERT_TRUE(eventually([&] { return !run(bob_.get("r1/*", 2s)); }));
  EXPECT_EQ(outcome(run(bob_.get("r1/*", 2s))), "invalid argument: e2e authentication failed");
}

// What a liveliness subscriber of bob reported, read from the test thread.
struct Reports {
  std::mutex mutex;
  std::vector<LivelinessEvent> events;

  bool has(const LivelinessEvent& event) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

TEST_F(Queries, TokensAreAnnouncedUnderThePrefixAndWithdrawn) {
  auto raw = std::make_shared<Reports>();
  auto watching = pair_.second()
                      .liveliness()
                      .declare_subscriber(qurel::KeyExpr::try_from("velko/**"))
                      .callback([raw](qurel::Sample s) {
                        std::lock_guard lock(raw->mutex);
                        raw->events.push_back({s.key_expr.to_string(), s.kind == qurel::SampleKind::Put});
                      })
                      .wait();
  ASSERT_TRUE(watching);
  auto r1 = alice_.alive("r1");
  auto doubled = alice_.alive("velko/acme/r2");
  ASSERT_TRUE(r1 && doubled);
  EXPECT_TRUE(eventually([&] { return raw->has({"velko/acme/r1/alive", true}); }));
  EXPECT_TRUE(eventually([&] { return raw->has({"velko/acme/velko/acme/r2/alive", true}); }));
  ASSERT_TRUE(std::move(*r1).undeclare());
  EXPECT_TRUE(eventually([&] { return raw->has({"velko/acme/r1/alive", false}); }));
  EXPECT_EQ(outcome(alice_.alive("a/*b")).substr(0, 7), "qurel: ");
}

TEST_F(Queries, LiveTokensListsWhatIsAliveWithoutThePrefix) {
  auto r1 = alice_.alive("r1");
  auto r2 = alice_.alive("r2");
  ASSERT_TRUE(r1 && r2);
  std::vector<std::string> keys;
  EXPECT_TRUE(eventually([&] {
    auto listed = run(bob_.live_tokens("**/alive"));
    if (!listed) return false;
    keys = *listed;
    std::sort(keys.begin(), keys.end());
    return keys.size() >= 2;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"r1/alive", "r2/alive"}));
}

TEST_F(Queries, OnLivelinessReportsHistoryThenTheUndeclaration) {
  auto r1 = alice_.alive("r1");
  ASSERT_TRUE(r1);
  // Bob learns of the token first, so that his history holds it.
  ASSERT_TRUE(eventually([&] {
    auto listed = run(bob_.live_tokens("**/alive"));
    return listed && !listed->empty();
  }));
  auto reports = std::make_shared<Reports>();
  auto watching = bob_.on_liveliness("**/alive", true, [reports](LivelinessEvent event) {
    std::lock_guard lock(reports->mutex);
    reports->events.push_back(std::move(event));
  });
  ASSERT_TRUE(watching) << watching.error();
  EXPECT_TRUE(eventually([&] { return reports->has({"r1/alive", true}); }));
  ASSERT_TRUE(std::move(*r1).undeclare());
  EXPECT_TRUE(eventually([&] { return reports->has({"r1/alive", false}); }));
  std::lock_guard lock(reports->mutex);
  // A repeat of the history is allowed; nothing else.
  for (const auto& event : reports->events) EXPECT_EQ(event.key, "r1/alive");
}

TEST(LivelinessEvents, KeepAKeyOutsideThePrefixWhole) {
  const qurel::Sample inside{.key_expr = qurel::KeyExpr::try_from("velko/acme/r1/alive").value()};
  const qurel::Sample outside{.key_expr = qurel::KeyExpr::try_from("velko/other/r1/alive").value(),
                              .kind = qurel::SampleKind::Delete};
  EXPECT_EQ(velko::core::session::liveliness_event(inside, "velko/acme/"), (LivelinessEvent{"r1/alive", true}));
  EXPECT_EQ(velko::core::session::liveliness_event(outside, "velko/acme/"),
            (LivelinessEvent{"velko/other/r1/alive", false}));
}

}  // namespace
}  // namespace session_queries_test
