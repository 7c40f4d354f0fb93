// The session's life: opening over a real runtime (build and start failures, a cancelled open),
// handle counting, the close body and its timeout, the face's back-pointer, a session over a
// runtime it does not own, re-entrant face calls, and the configuration's debug line without
// secrets.
#include <qurel/api/session.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/eventually.hpp>
#include <qurel/test_support/loopback_tcp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "bounded.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using api::testing::FakeRuntime;
using api::testing::RecordingPrimitives;
using namespace std::chrono_literals;
using test::bounded;

// A peer listening on loopback, scouting and shared memory off; `transport` and `extra` add
// members to the transport section and to the root.
config::Config peer_config(std::string_view transport = "", std::string_view extra = "") {
  QResult<config::Config> c = config::Config::from_json5(
      fmt::format("{{mode: 'peer', listen: {{endpoints: ['tcp/127.0.0.1:0']}}, "
                  "scouting: {{multicast: {{enabled: false}}}}, "
                  "transport: {{shared_memory: {{enabled: false}}{}}}{}}}",
                  transport, extra));
  EXPECT_TRUE(c.has_value()) << c.error();
  return std::move(c).value();
}

bool is_open(const Session& s) { return SessionAccess::inner(s)->read()->primitives().has_value(); }

TEST(SessionHandles, TheLastHandleClosesOnceAndNothingKeepsTheCoreAlive) {
  auto runtime = std::make_shared<FakeRuntime>();
  std::weak_ptr<SessionInner> weak;
  {
    Session first = Session::init(runtime);
    weak = SessionAccess::inner(first);
    {
      Session second = first;
      EXPECT_EQ(SessionAccess::inner(first)->handle_count.load(), 2u);
      Session moved = std::move(second);  // a move counts nothing
      EXPECT_EQ(SessionAccess::inner(first)->handle_count.load(), 2u);
    }
    EXPECT_TRUE(is_open(first));
    ASSERT_EQ(runtime->faces().size(), 1u);
    EXPECT_EQ(api::testing::closes(*runtime->faces()[0].face), 0u);
    WeakSession kept = first.downgrade();
    ASSERT_TRUE(first.close().wait().has_value());
    QResult<FaceGuard> after = SessionAccess::inner(kept)->read()->primitives();
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().is<SessionClosedError>());
    EXPECT_EQ(after.error().message(), "session closed");
  }
  // The explicit close and the last drop: the body ran once (one send_close on a face the
  // session does not own the runtime of). The runtime still holds the face's back-pointer,
  // which must not keep the core alive.
  EXPECT_EQ(api::testing::closes(*runtime->faces()[0].face), 1u);
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(runtime->is_closed());
}

TEST(SessionHandles, WeakSessionsAloneDoNotKeepTheSessionOpen) {
  auto runtime = std::make_shared<FakeRuntime>();
  std::optional<WeakSession> weak;
  {
    Session s = Session::init(runtime);
    weak = s.downgrade();
  }
  EXPECT_FALSE(SessionAccess::inner(*weak)->read()->primitives().has_value());
  EXPECT_EQ(api::testing::closes(*runtime->faces()[0].face), 1u);
  // A second close finds no face and succeeds without sending anything.
  EXPECT_TRUE(CloseBuilder(std::make_shared<WeakSession>(*weak)).wait().has_value());
  EXPECT_EQ(api::testing::closes(*runtime->faces()[0].face), 1u);
}

TEST(SessionHandles, CloseEmptiesTheTablesWithTheLockReleased) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  SessionAccess::inner(s)->write()->remote_resources.insert(7, session::make_resource("a/b"));
  SessionAccess::inner(s)->write()->remote_subscribers.emplace(3, KeyExpr::try_from("x/y").value());
  ASSERT_TRUE(s.close().wait().has_value());
  auto state = SessionAccess::inner(s)->read();
  EXPECT_EQ(state->remote_resources.get(7), nullptr);
  // Left as it is, as the close leaves the remote declarations.
  EXPECT_EQ(state->remote_subscribers.size(), 1u);
}

TEST(SessionIds, FacesAndIdsComeFromTheRuntime) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session a = Session::init(runtime);
  Session b = Session::init(runtime);
  // Each session draws its own id, then its admin space draws four (two queryables, two
  // listeners), all from the one counter.
  EXPECT_EQ(SessionAccess::inner(a)->id, 1u);
  EXPECT_EQ(SessionAccess::inner(b)->id, 6u);
  EXPECT_EQ(SessionAccess::inner(a)->face_id(), runtime->faces()[0].id);
  EXPECT_EQ(SessionAccess::inner(b)->face_id(), runtime->faces()[1].id);
  EXPECT_NE(SessionAccess::inner(a)->face_id(), SessionAccess::inner(b)->face_id());
  EXPECT_EQ(a.qid(), runtime->qid());
  EXPECT_EQ(SessionAccess::inner(a)->query_id_counter.load(), 0u);
  EXPECT_EQ(SessionAccess::inner(a)->expr_id_counter.load(), 1u);
}

// A closable that never finishes (until the test lets it).
class StuckClosee final : public Closee {
 public:
  asio::awaitable<void> close_inner() const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

TEST(SessionClose, ACloseThatDoesNotFinishTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  QResult<void> closed = CloseBuilder(std::make_shared<StuckClosee>()).timeout(200ms).wait();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "close operation timed out!");
  EXPECT_TRUE(closed.error().is<CloseTimedOut>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // Awaited, the same.
  QResult<void> awaited = runtime::block_in_place(runtime::QRuntime::App, []() -> asio::awaitable<QResult<void>> {
    co_return co_await CloseBuilder(std::make_shared<StuckClosee>()).timeout(200ms);
  }());
  ASSERT_FALSE(awaited.has_value());
  EXPECT_EQ(awaited.error().message(), "close operation timed out!");
  EXPECT_TRUE(awaited.error().is<CloseTimedOut>());
}

TEST(SessionClose, AStuckCloseFromTheLastDropIsLoggedAndTheDropReturns) {
  // A tracked task that ignores cancellation holds the close past its 10 s; the test ends it
  // afterwards.
  auto runtime = std::make_shared<FakeRuntime>();
  std::optional<Session> s = Session::init(runtime);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto waiting = std::make_shared<std::promise<void>>();
  auto started = waiting->get_future();
  SessionAccess::inner(*s)->task_controller.spawn_with_rt(
      runtime::QRuntime::Net,
      [](std::shared_future<void> released, std::shared_ptr<std::promise<void>> waiting) -> asio::awaitable<void> {
        waiting->set_value();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (released.wait_for(0s) != std::future_status::ready) {
          timer.expires_after(10ms);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      }(released, waiting));
  started.wait();
  log::CaptureSink sink;
  s.reset();  // the drop returns after the timeout
  release->set_value();
  std::vector<std::string> errors;
  for (const auto& line : sink.lines()) {
    if (line.level == log::Level::error && line.target == kSessionLog) errors.push_back(line.text);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("error=close operation timed out!")) << errors[0];
  EXPECT_EQ(std::count(errors[0].begin(), errors[0].end(), '='), 1) << "one field only: " << errors[0];
  // The face was taken out first: the session is closed for the API even so.
  EXPECT_EQ(api::testing::closes(*runtime->faces()[0].face), 0u);
}

TEST(SessionReentrancy, FaceCallsThatCallBackIntoTheSessionFinish) {
  // Inside every face call, routing answers at once: it calls the session's receiving side and
  // reads the session state, as a strategy's inline answer and a callback would.
  auto runtime = std::make_shared<FakeRuntime>();
  std::weak_ptr<SessionInner> inner;
  std::size_t callbacks = 0;
  std::string prefix;
  runtime->set_on_send([&](std::size_t, const RecordingPrimitives::Received&) {
    prefix = log::Span::current_prefix();  // routing's lines during the call carry the session
    auto face = runtime->faces().at(0).session;
    net::routing::RoutingContext<message::Interest> interest(message::Interest{});
    EXPECT_FALSE(face->send_interest(interest));
    message::Push push;
    EXPECT_FALSE(face->send_push(push, protocol::Reliability::Reliable));
    if (auto s = inner.lock()) (void)s->read()->primitives();
    ++callbacks;
  });
  bounded([&] {
    Session s = Session::init(runtime);
    inner = SessionAccess::inner(s);
    ASSERT_TRUE(s.close().wait().has_value());
  });
  EXPECT_EQ(callbacks, 1u);  // the send_close
  EXPECT_NE(prefix.find(fmt::format("sess{{qid={}}}", runtime->qid())), std::string::npos) << prefix;
  EXPECT_TRUE(inner.expired());
}

TEST(SessionOpen, ABuildErrorIsReturnedAndLeavesNothing) {
  config::Config c = peer_config(", link: {tls: {root_ca_certificate: 'ca.pem', root_ca_certificate_base64: 'Y2E='}}");
  bool started = false;
  QResult<Session> opened = open(std::move(c), [&](const net::runtime::Runtime&) -> asio::awaitable<QResult<void>> {
    started = true;
    co_return QResult<void>{};
  });
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().message().empty());
  EXPECT_FALSE(started);
}

TEST(SessionOpen, AStartErrorClosesTheSessionAndReleasesItsRuntime) {
  net::runtime::WeakRuntime weak;
  QResult<Session> opened =
      open(peer_config(), [&](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
        weak = rt.downgrade();
        co_return std::unexpected(QERR("listen refused"));
      });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "listen refused");
  EXPECT_FALSE(weak.upgrade().has_value());
}

TEST(SessionOpen, AListenPortAlreadyTakenFailsTheStartAndReleasesTheRuntime) {
  QResult<Session> first = open(peer_config());
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::vector<protocol::Locator> taken = SessionAccess::inner(*first)->runtime->get_locators();
  ASSERT_FALSE(taken.empty());
  config::Config c = peer_config();
  c.listen = config::Config::from_json5(fmt::format("{{listen: {{endpoints: ['{}'], exit_on_failure: true}}}}",
                                                    taken[0].to_endpoint()))
                 ->listen;
  net::runtime::WeakRuntime weak;
  QResult<Session> second = open(std::move(c), [&](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
    weak = rt.downgrade();
    co_return co_await rt.start();
  });
  ASSERT_FALSE(second.has_value());
  EXPECT_FALSE(weak.upgrade().has_value());
}

TEST(SessionOpen, AnOwnedRuntimeClosesWithTheSession) {
  net::runtime::WeakRuntime weak;
  std::weak_ptr<SessionInner> inner;
  {
    QResult<Session> opened =
        open(peer_config(), [&](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
          weak = rt.downgrade();
          co_return QResult<void>{};
        });
    ASSERT_TRUE(opened.has_value()) << opened.error();
    inner = SessionAccess::inner(*opened);
    auto rt = weak.upgrade();
    ASSERT_TRUE(rt.has_value());
    EXPECT_EQ(opened->qid(), (*rt)->qid());
    EXPECT_FALSE((*rt)->is_closed());
    ASSERT_TRUE(opened->close().wait().has_value());
    EXPECT_TRUE((*rt)->is_closed());
  }
  // No cycle through the face, the handlers or the runtime.
  EXPECT_TRUE(inner.expired());
  EXPECT_FALSE(weak.upgrade().has_value());
}

TEST(SessionOpen, TheLastHandleDroppedInsideANetTaskCloses) {
  QResult<Session> opened = open(peer_config());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  std::weak_ptr<SessionInner> inner = SessionAccess::inner(*opened);
  auto task = runtime::spawn(runtime::QRuntime::Net, [](Session s) -> asio::awaitable<void> {
    { Session last = std::move(s); }
    co_return;
  }(std::move(*opened)));
  opened = std::unexpected(QERR("moved"));
  ASSERT_TRUE(task.wait().has_value());
  EXPECT_TRUE(inner.expired());
}

// The threads of this process that belong to no runtime pool ("app-1", "net-2", ...), as
// "<tid> <name>".
std::set<std::string> threads_beyond_the_pools() {
  static const std::regex pool_thread("(app|acc|tx|rx|net)-[0-9]+");
  std::set<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!std::regex_match(name, pool_thread)) out.insert(task.path().filename().string() + " " + name);
  }
  return out;
}

TEST(SessionOpen, AnOpenCancelledMidwayLeavesNothingRunning) {
  // The pools an open uses exist before the threads are counted.
  { ASSERT_TRUE(open(peer_config()).has_value()); }
  const std::set<std::string> before = threads_beyond_the_pools();
  // A router whose start binds a listener, leaves a connector retrying a dead port in the
  // background (next attempt in an hour), then pauses for an hour.
  QResult<config::Config> c = config::Config::from_json5(fmt::format(
      "{{mode: 'router', listen: {{endpoints: ['tcp/127.0.0.1:0']}}, "
      "connect: {{timeout_ms: -1, endpoints: ['tcp/127.0.0.1:{}#retry_period_init_ms=3600000']}}, "
      "scouting: {{delay: 3600000, multicast: {{enabled: false}}}}, transport: {{shared_memory: {{enabled: false}}}}}}",
      test_support::unused_loopback_tcp_port()));
  ASSERT_TRUE(c.has_value()) << c.error();
  log::set_filter("qurel::net::runtime::orchestrator=debug");
  const log::CaptureSink log;
  std::promise<net::runtime::WeakRuntime> built;
  auto opening = runtime::spawn(
      runtime::QRuntime::App,
      Session::new_(std::move(*c), nullptr, [&](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
        built.set_value(rt.downgrade());
        co_return co_await rt.start();
      }));
  auto built_future = built.get_future();
  ASSERT_EQ(built_future.wait_for(30s), std::future_status::ready);
  const net::runtime::WeakRuntime weak = built_future.get();
  // Midway: the listener is bound and the connector has failed once and waits.
  ASSERT_TRUE(test_support::eventually([&] { return log.contains("Unable to connect to configured peer"); }, 30s));
  std::vector<protocol::Locator> listening;
  if (const auto rt = weak.upgrade()) listening = rt->get_locators();
  ASSERT_EQ(listening.size(), 1u);
  const std::string locator(listening[0].as_str());
  const auto port = static_cast<std::uint16_t>(std::stoul(locator.substr(locator.rfind(':') + 1)));

  opening.abort();
  const QResult<QResult<Session>> ended = opening.wait();
  log::set_filter("");
  EXPECT_FALSE(ended.has_value()) << "the open ended without the cancellation";
  // No task holds the runtime (the connector held a handle of it), nothing listens, and no
  // thread beyond the pools is left.
  EXPECT_TRUE(test_support::eventually([&] { return !weak.upgrade().has_value(); }));
  EXPECT_FALSE(test_support::loopback_tcp_accepts(port)) << locator;
  std::set<std::string> left;
  EXPECT_TRUE(test_support::eventually([&] {
    left.clear();
    for (const std::string& thread : threads_beyond_the_pools()) {
      if (!before.contains(thread)) left.insert(thread);
    }
    return left.empty();
  })) << "left: " << *left.begin();
}

TEST(SessionOpen, TheConfigurationLineShowsNoSecret) {
  log::set_filter("qurel::api::session=debug");
  log::CaptureSink sink;
  config::Config c = peer_config(
      ", auth: {usrpwd: {user: 'u', password: 'SECRET-PW'}}, link: {tls: {listen_private_key_base64: 'SECRET-LK'}}",
      ", plugins: {p: {__required__: false, private: {token: 'SECRET-PV'}}}");
  QResult<Session> opened = open(std::move(c));
  if (opened) (void)opened->close().wait();
  log::set_filter("");
  bool seen = false;
  for (const auto& line : sink.lines()) {
    if (!line.text.starts_with("Config: ")) continue;
    seen = true;
    EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace qurel

namespace qurel {
namespace {

using SessionOpenDeathTest = ::testing::Test;

TEST_F(SessionOpenDeathTest, TheBlockingOpenRefusesACurrentThreadRuntimeAndTheProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        runtime::CurrentThreadScope current_thread;
        (void)open(peer_config());
      },
      "block_in_place cannot be called on a current-thread runtime");
  EXPECT_DEATH(
      {
        // Registered before the pools' exit hook, so it runs after the pools were shut down.
        std::atexit([] { (void)open(peer_config()); });
        runtime::spawn(runtime::QRuntime::Net, []() -> asio::awaitable<void> { co_return; }()).wait();
        std::exit(0);
      },
      "block_in_place cannot be called after the runtime pools were shut down at process exit");
}

}  // namespace
}  // namespace qurel
