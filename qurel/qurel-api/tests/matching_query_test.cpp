// Matching status moved by queryables (the session's own) and by the subscribers other nodes
// declare through routing.
#include <qurel/api/matching.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/api/testing/fake_runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "matching_state.hpp"
#include "pubsub_support.hpp"
#include "query_support.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using test::QueryFixture;

// A listener registered directly with its type, and what it reported.
class Watched {
 public:
  Watched(const Session& s, std::string_view key, MatchingStatusType type) {
    auto state = declare_matches_listener_inner(
        s.downgrade(), KeyExpr::try_from(key).value(), Locality::Any, type,
        Callback<MatchingStatus>::from([this](MatchingStatus m) {
          std::lock_guard lock(mutex_);
          reports_.push_back(m.matching);
        }),
        std::nullopt);
    EXPECT_TRUE(state.has_value());
    state_ = std::move(state).value();
  }

  // The reports since the last call, once every recomputation started for it has ended (each
  // holds the listener's state: the table's reference and ours are then the only ones left).
  // The count is read once per check: routing may start another recomputation at any moment,
  // whose report a later call takes.
  std::vector<bool> take() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    long holders = state_.use_count();
    while (holders > 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      holders = state_.use_count();
    }
    EXPECT_LE(holders, 2) << "recomputations still running after 20 s";
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<bool> reports_;
  std::shared_ptr<MatchingListenerState> state_;
};

using Reported = std::vector<bool>;

Queryable queryable(const Session& s, std::string_view key, bool complete) {
  auto q = s.declare_queryable(KeyExpr::try_from(key)).complete(complete).callback([](Query) {}).wait();
  EXPECT_TRUE(q.has_value());
  return std::move(q).value();
}

TEST(MatchingWithQueryables, CompleteListenersNeedACompleteQueryableIncludingTheirKey) {
  QueryFixture f;
  Watched complete(f.session, "a/b", MatchingStatusType::queryables(true));
  Watched any(f.session, "a/b", MatchingStatusType::queryables(false));
  EXPECT_EQ(complete.take(), Reported{});
  EXPECT_EQ(any.take(), Reported{});
  Queryable elsewhere = queryable(f.session, "a/c", true);
  EXPECT_EQ(complete.take(), Reported{});
  EXPECT_EQ(any.take(), Reported{});
  std::optional<Queryable> partial = queryable(f.session, "a/**", false);
  EXPECT_EQ(complete.take(), Reported{});
  EXPECT_EQ(any.take(), Reported{true});
  std::optional<Queryable> whole = queryable(f.session, "a/**", true);
  EXPECT_EQ(complete.take(), Reported{true});
  EXPECT_EQ(any.take(), Reported{});
  whole.reset();
  EXPECT_EQ(complete.take(), Reported{false});
  EXPECT_EQ(any.take(), Reported{});
  partial.reset();
  EXPECT_EQ(any.take(), Reported{false});
}

TEST(MatchingWithQueryables, AClosedSessionStartsNoUpdateForARoutedDeclaration) {
  QueryFixture f;
  Watched any(f.session, "a/b", MatchingStatusType::subscribers());
  std::shared_ptr<net::primitives::Primitives> face =
      std::exchange(SessionAccess::inner(f.session)->write()->primitives_, nullptr);
  test::declare_to(f.session, message::DeclareSubscriber{.id = 1, .wire_expr = test::full("a/b")});
  EXPECT_TRUE(SessionAccess::inner(f.session)->read()->remote_subscribers.empty());
  EXPECT_EQ(any.take(), Reported{});
  SessionAccess::inner(f.session)->write()->primitives_ = std::move(face);
}

TEST(MatchingFromRouting, AListenerFlipsOnceForTheFirstAndTheLastSubscriberOfAnotherNode) {
  test::TwoNodes nodes = test::open_two_nodes([](const Session&) {});
  ASSERT_TRUE(nodes.listening && nodes.connecting);
  const Session& a = *nodes.listening;
  const Session& b = *nodes.connecting;
  Publisher p = test::declare(a, "m/k");
  Watched watched(a, "m/k", MatchingStatusType::subscribers());
  EXPECT_EQ(watched.take(), Reported{});
  test::Samples samples;
  std::optional<Subscriber> first = test::subscribe(b, "m/k", samples);
  // Routing's declaration reaches a's session on its own time: wait for the report.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Reported got;
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    got = watched.take();
    if (got.empty()) std::this_thread::yield();
  }
  EXPECT_EQ(got, Reported{true});
  std::optional<Subscriber> second = test::subscribe(b, "m/k", samples);
  first.reset();
  // Both of b's changes went out (a put from b to itself orders after them on b's side), and
  // a put of a's still reaches the remaining subscriber.
  ASSERT_TRUE(p.put(QBytes("still")).wait().has_value());
  ASSERT_EQ(samples.wait_for(1).size(), 1u);
  EXPECT_EQ(watched.take(), Reported{});
  second.reset();
  got.clear();
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    got = watched.take();
    if (got.empty()) std::this_thread::yield();
  }
  EXPECT_EQ(got, Reported{false});
}

}  // namespace
}  // namespace qurel
