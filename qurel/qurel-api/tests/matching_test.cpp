// Matching listeners: reports that alternate and start with matching, the destinations and
// what each counts, which declarations concern which listener, the local status of
// queryables, a listener across two nodes, and the listener's bookkeeping with its publisher.
#include <qurel/api/matching.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "matching_state.hpp"
#include "pubsub_support.hpp"
#include "queryable_state.hpp"
#include "session_inner.hpp"
#include "subscriber_state.hpp"

namespace qurel {
namespace {

using api::testing::FakeRuntime;
using test::Samples;
using test::declare;
using test::subscribe;

MatchingListener listen(const Publisher& p) {
  QResult<MatchingListener> l = p.matching_listener().wait();
  EXPECT_TRUE(l.has_value()) << l.error();
  return std::move(l).value();
}

// What a listener reported since the last call, once every recomputation started for it has
// ended (each holds the listener's state: the table's reference and ours are then the only
// ones left).
class Reports {
 public:
  Reports(const Session& s, const MatchingListener& l)
      : state_(SessionAccess::inner(s)->read()->matching_listeners.at(l.id())), listener_(&l) {}

  std::vector<bool> take() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state_.use_count() > 2) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "recomputations still running after 20 s";
        break;
      }
      std::this_thread::yield();
    }
    std::vector<bool> out;
    for (;;) {
      auto item = listener_->handler().try_recv();
      if (!item || !*item) return out;
      out.push_back((*item)->matching);
    }
  }
  const std::shared_ptr<MatchingListenerState>& state() const { return state_; }

 private:
  std::shared_ptr<MatchingListenerState> state_;
  const MatchingListener* listener_;
};

using Reported = std::vector<bool>;

// Both kinds of declaration path: a subscriber declared to routing, and a session-local one;
// each of them may be the last to go.
TEST(MatchingListener, ReportsAlternateAndStartWithMatching) {
  for (const bool routed_last : {false, true}) {
    SCOPED_TRACE(routed_last ? "routed subscriber last" : "local subscriber last");
    auto runtime = std::make_shared<FakeRuntime>();
    Session s = Session::init(runtime);
    Publisher p = declare(s, "a/b");
    MatchingListener l = listen(p);
    Reports reports(s, l);
    EXPECT_EQ(reports.take(), Reported{});
    Samples samples;
    std::optional<Subscriber> routed = subscribe(s, "a/*", samples);
    EXPECT_EQ(reports.take(), Reported{true});
    std::optional<Subscriber> local = subscribe(s, "a/b", samples, Locality::SessionLocal);
    std::optional<Subscriber> elsewhere = subscribe(s, "x/y", samples);
    EXPECT_EQ(reports.take(), Reported{});
    (routed_last ? local : routed).reset();
    elsewhere.reset();
    EXPECT_EQ(reports.take(), Reported{});
    (routed_last ? routed : local).reset();
    EXPECT_EQ(reports.take(), Reported{false});
    // And again from the start.
    Subscriber again = subscribe(s, "a/b", samples);
    EXPECT_EQ(reports.take(), Reported{true});
  }
}

// The first report of a listener: its status at declaration, by destination. Session B shares
// A's node, so its subscribers are known to A's routing but are not A's own.
TEST(MatchingListener, DestinationsCountTheirOwnSubscribers) {
  struct Case {
    std::string name;
    std::optional<Locality> own_origin;  // a subscriber of the session, with this origin
    bool other_session = false;          // a subscriber of another session on the node
    bool local, remote, any;             // the status for SessionLocal, Remote, Any
  };
  const std::vector<Case> cases{
      {"nothing", std::nullopt, false, false, false, false},
      {"own, origin Remote", Locality::Remote, false, true, false, true},
      {"own, origin Any", Locality::Any, false, true, false, true},
      {"own, origin SessionLocal", Locality::SessionLocal, false, true, false, true},
      {"another session's", std::nullopt, true, false, true, true},
  };
  QResult<Session> a = open(test::loopback_peer_config(),
                            [](const net::runtime::Runtime&) -> asio::awaitable<QResult<void>> { co_return QResult<void>{}; });
  ASSERT_TRUE(a.has_value()) << a.error();
  Session b = Session::init(SessionAccess::inner(*a)->runtime);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = fmt::format("case{}/k", i);
    Samples samples;
    std::optional<Subscriber> sub;
    if (c.own_origin) sub = subscribe(*a, key, samples, *c.own_origin);
    if (c.other_session) {
      sub = subscribe(b, key, samples);
      ASSERT_TRUE(test::wait_for_remote_subscriber(*a, KeyExpr::try_from(key).value()));
    }
    for (auto [destination, expected] : {std::pair{Locality::SessionLocal, c.local},
                                         std::pair{Locality::Remote, c.remote}, std::pair{Locality::Any, c.any}}) {
      SCOPED_TRACE(fmt::format("destination {}", destination));
      Publisher p = declare(*a, key, destination);
      MatchingListener l = listen(p);
      // Reported inside the declaration.
      auto first = l.handler().try_recv();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->has_value(), expected);
      if (first->has_value()) {
        EXPECT_TRUE((*first)->matching);
      }
    }
  }
}

TEST(MatchingListenerState, IsMatchingByTypeWithIntersectionAndInclusion) {
  const auto subs = MatchingStatusType::subscribers();
  const auto all = MatchingStatusType::queryables(false);
  const auto complete = MatchingStatusType::queryables(true);
  struct Case {
    MatchingStatusType listener;
    std::string listener_key;
    MatchingStatusType kind;
    std::string key;
    bool expected;
  };
  const std::vector<Case> cases{
      {subs, "a/b", subs, "a/*", true},
      {subs, "a/b", subs, "a/c", false},
      {subs, "a/b", all, "a/b", false},
      {subs, "a/b", complete, "a/b", false},
      {all, "a/b", subs, "a/b", false},
      {all, "a/b", all, "a/*", true},
      {all, "a/b", all, "a/c", false},
      {all, "a/b", complete, "a/*", true},  // a complete queryable is a queryable too
      {all, "a/*", complete, "a/b", true},  // intersecting is enough
      {complete, "a/b", all, "a/**", false},
      {complete, "a/b", complete, "a/c", false},
      {complete, "a/b", complete, "a/**", true},
      {complete, "a/*", complete, "a/b", false},  // intersects, does not include
      {complete, "a/b", subs, "a/b", false},
  };
  for (const Case& c : cases) {
    MatchingListenerState state(KeyExpr::try_from(c.listener_key).value(),
                                Callback<MatchingStatus>::from([](MatchingStatus) {}), 1, Locality::Any, c.listener);
    EXPECT_EQ(state.is_matching(KeyExpr::try_from(c.key).value().as_keyexpr(), c.kind), c.expected)
        << fmt::format("listener {} on {}, {} on {}", c.listener, c.listener_key, c.kind, c.key);
  }
}

// The local status of queryables, and of subscribers, which liveliness subscribers do not count
// for. The queryables are put in the table as their declaration would.
TEST(MatchingStatusLocal, QueryablesByCompletenessAndSubscribersWithoutLiveliness) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  const keyexpr ab = keyexpr::from_str_unchecked("a/b");
  auto add_queryable = [&](std::uint32_t id, std::string_view key, bool complete) {
    SessionAccess::inner(s)->write()->queryables.insert_or_assign(
        id, std::make_shared<QueryableState>(QueryableState{id, KeyExpr::try_from(key).value(), complete, Locality::Any,
                                                            Callback<Query>::from([](Query) {})}));
  };
  auto local = [&](MatchingStatusType t) { return matching_status_local(s.downgrade(), ab, t); };
  add_queryable(1001, "a/c", true);
  add_queryable(1002, "a/**", false);
  EXPECT_TRUE(local(MatchingStatusType::queryables(false)));
  EXPECT_FALSE(local(MatchingStatusType::queryables(true)));
  EXPECT_FALSE(local(MatchingStatusType::subscribers()));
  add_queryable(1003, "a/**", true);
  EXPECT_TRUE(local(MatchingStatusType::queryables(true)));

  Samples samples;
  SessionAccess::inner(s)->write()->liveliness_subscribers.insert_or_assign(
      1004, std::make_shared<SubscriberState>(SubscriberState{1004, 1004, KeyExpr::try_from("a/b").value(),
                                                              Locality::Any, samples.callback(), false}));
  EXPECT_FALSE(local(MatchingStatusType::subscribers()));
}

TEST(MatchingListener, ReportsAtOnceASubscriberOfAnotherNode) {
  test::TwoNodes nodes = test::open_two_nodes([](const Session&) {});
  ASSERT_TRUE(nodes.listening && nodes.connecting);
  Samples samples;
  Subscriber sub = subscribe(*nodes.connecting, "n/k", samples);
  ASSERT_TRUE(test::wait_for_remote_subscriber(*nodes.listening, KeyExpr::try_from("n/k").value()));
  for (auto [destination, expected] : {std::pair{Locality::Remote, true}, std::pair{Locality::Any, true},
                                       std::pair{Locality::SessionLocal, false}}) {
    SCOPED_TRACE(fmt::format("destination {}", destination));
    Publisher p = declare(*nodes.listening, "n/k", destination);
    MatchingListener l = listen(p);
    auto first = l.handler().try_recv();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->has_value(), expected);
    if (expected) {
      EXPECT_TRUE((*first)->matching);
    }
  }
}

std::vector<std::uint32_t> listed(const Publisher& p) {
  std::lock_guard lock(p.matching_listeners()->mutex);
  return {p.matching_listeners()->ids.begin(), p.matching_listeners()->ids.end()};
}

TEST(MatchingListenerLifecycle, DropPublisherUndeclarationAndErrors) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  std::optional<Publisher> p = declare(s, "a/b");
  std::optional<MatchingListener> kept = listen(*p);
  std::optional<MatchingListener> dropped = listen(*p);
  const std::uint32_t dropped_id = dropped->id();
  EXPECT_EQ(listed(*p).size(), 2u);
  dropped.reset();
  EXPECT_EQ(listed(*p), std::vector<std::uint32_t>{kept->id()});
  EXPECT_FALSE(SessionAccess::inner(s)->read()->matching_listeners.contains(dropped_id));
  auto again = undeclare_matches_listener_inner(s.downgrade(), dropped_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Unable to find MatchingListener");
  EXPECT_TRUE(again.error().is<EntityNotFound>());

  // The publisher's undeclaration undeclares the listener it still lists, and the listener's
  // drop afterwards has nothing left to do.
  log::CaptureSink sink;
  ASSERT_TRUE(std::move(*p).undeclare().wait().has_value());
  EXPECT_TRUE(SessionAccess::inner(s)->read()->matching_listeners.empty());
  EXPECT_TRUE(SessionAccess::inner(s)->read()->publishers.empty());
  kept.reset();
  EXPECT_TRUE(sink.lines().empty());

  // A listener that cannot be undeclared stops the publisher's undeclaration.
  Publisher q = declare(s, "a/c");
  {
    std::lock_guard lock(q.matching_listeners()->mutex);
    q.matching_listeners()->ids.insert(999999);
  }
  auto failed = std::move(q).undeclare().wait();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Unable to find MatchingListener");
  EXPECT_TRUE(failed.error().is<EntityNotFound>());
  EXPECT_EQ(SessionAccess::inner(s)->read()->publishers.size(), 1u);
}

TEST(MatchingListenerLifecycle, AClosedSessionRefusesListenersAndEndsTheirChannels) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Samples samples;
  Subscriber sub = subscribe(s, "a/b", samples);
  Publisher p = declare(s, "a/b");
  MatchingListener l = listen(p);
  ASSERT_TRUE(s.close().wait().has_value());
  // The report made at declaration, then the end: the session let the callback go.
  auto first = l.handler().recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->matching);
  auto end = l.handler().recv_for(std::chrono::seconds(20));
  ASSERT_FALSE(end.has_value());

  QResult<MatchingListener> refused = p.matching_listener().wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<SessionClosedError>());
  EXPECT_EQ(listed(p), std::vector<std::uint32_t>{l.id()});
}

TEST(MatchingListener, APoisonedReportLockIsLoggedAndTheReportSkipped) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Publisher p = declare(s, "a/b");
  MatchingListener l = listen(p);
  Reports reports(s, l);
  try {
    auto held = reports.state()->current.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  log::CaptureSink sink;
  Samples samples;
  Subscriber sub = subscribe(s, "a/b", samples);
  EXPECT_EQ(reports.take(), Reported{});
  EXPECT_TRUE(sink.contains("Error trying to acquire MatchingListener lock: "));
}

}  // namespace
}  // namespace qurel
