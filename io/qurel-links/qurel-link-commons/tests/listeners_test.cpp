#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/accept_loop.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/listener_table.hpp>
#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/runtime_config.hpp>
#include <qurel/sync/signal.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <set>

namespace qurel::links {
namespace listeners_test {
namespace {

using protocol::EndPoint;
using task::CancellationToken;
using test_support::eventually;

EndPoint ep(std::string_view text) { return EndPoint::from_str(text).value(); }
SocketAddr addr(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// An accept task that runs until its token is cancelled, then reports `result`.
asio::awaitable<QResult<void>> until_cancelled(CancellationToken token, QResult<void> result = {}) {
  co_await token.cancelled();
  co_return result;
}

asio::awaitable<bool> rendezvous(std::latch* all_running) {
  all_running->arrive_and_wait();
  co_return true;
}

// Returns once every acceptor-pool thread (as many as QUREL_RUNTIME gives, two by default) has
// finished what it was running: one task per thread, each waiting until all of them run.
void drain_acceptor_pool() {
  const auto threads =
      static_cast<std::ptrdiff_t>(runtime::runtime_config_from_environment()[runtime::QRuntime::Acc].threads);
  std::latch all_running(threads);
  std::vector<runtime::TaskHandle<bool>> handles;
  for (std::ptrdiff_t i = 0; i < threads; ++i) {
    handles.push_back(runtime::spawn(runtime::QRuntime::Acc, rendezvous(&all_running)));
  }
  all_running.wait();
  for (auto& h : handles) {
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  }
}

std::set<std::string> texts(const std::vector<EndPoint>& endpoints) {
  std::set<std::string> out;
  for (const auto& e : endpoints) out.insert(std::string(e.as_str()));
  return out;
}

class Listeners : public ::testing::Test {
 protected:
  void add(const char* endpoint, SocketAddr at, std::function<asio::awaitable<QResult<void>>(CancellationToken)> task =
                                                    [](CancellationToken t) { return until_cancelled(t); }) {
    CancellationToken token = table_.token().child_token();
    ASSERT_TRUE(table_.add_listener(ep(endpoint), at, task(token), token).has_value());
  }
  QResult<void> del(SocketAddr at) { return rt_.block_on(table_.del_listener(at)); }
  ~Listeners() override {
    table_.token().cancel();
    EXPECT_TRUE(eventually([&] { return table_.get_endpoints().empty(); }));
  }

  link_test::TestRuntime rt_;
  ListenersUnicastIP table_;
};

TEST_F(Listeners, AddGetDelAndNotFound) {
  add("tcp/127.0.0.1:7447#so_sndbuf=1", addr("127.0.0.1", 7447));
  add("tcp/[::1]:7448?a=1", addr("::1", 7448));
  EXPECT_EQ(texts(table_.get_endpoints()), (std::set<std::string>{"tcp/127.0.0.1:7447#so_sndbuf=1", "tcp/[::1]:7448?a=1"}));

  ASSERT_TRUE(del(addr("127.0.0.1", 7447)).has_value());
  EXPECT_EQ(texts(table_.get_endpoints()), (std::set<std::string>{"tcp/[::1]:7448?a=1"}));
  const QResult<void> again = del(addr("127.0.0.1", 7447));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Can not delete the listener because it has not been found: 127.0.0.1:7447");
  EXPECT_TRUE(again.error().is<ListenerNotFound>());
  EXPECT_EQ(table_.get_endpoints().size(), 1u);
}

asio::awaitable<QResult<void>> fail_when_cancelled(CancellationToken token, std::atomic<bool>* ended) {
  co_await token.cancelled();
  *ended = true;
  co_return std::unexpected(QError("accept task failed"));
}

TEST_F(Listeners, DelReturnsTheTaskResultAfterItEnded) {
  std::atomic<bool> ended = false;
  add("tcp/127.0.0.1:1", addr("127.0.0.1", 1), [&](CancellationToken t) { return fail_when_cancelled(t, &ended); });
  const QResult<void> result = del(addr("127.0.0.1", 1));
  EXPECT_TRUE(ended);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "accept task failed");
}

TEST_F(Listeners, TaskEndingByItselfLeavesTheTable) {
  add("tcp/127.0.0.1:2", addr("127.0.0.1", 2), [](CancellationToken) -> asio::awaitable<QResult<void>> {
    co_return std::unexpected(QError("no local address"));
  });
  add("tcp/127.0.0.1:3", addr("127.0.0.1", 3));
  EXPECT_TRUE(eventually([&] { return table_.get_endpoints().size() == 1; }));
  EXPECT_EQ(texts(table_.get_endpoints()), (std::set<std::string>{"tcp/127.0.0.1:3"}));
}

TEST_F(Listeners, CancellingTheTableTokenEndsEveryTask) {
  add("tcp/127.0.0.1:4", addr("127.0.0.1", 4));
  add("tcp/127.0.0.1:5", addr("127.0.0.1", 5));
  table_.token().cancel();
  EXPECT_TRUE(eventually([&] { return table_.get_endpoints().empty(); }));
}

TEST_F(Listeners, EndOfAReplacedTaskKeepsTheNewEntry) {
  CancellationToken first = table_.token().child_token();
  ASSERT_TRUE(table_.add_listener(ep("tcp/127.0.0.1:6"), addr("127.0.0.1", 6), until_cancelled(first), first).has_value());
  add("tcp/127.0.0.1:6?second=1", addr("127.0.0.1", 6));
  first.cancel();
  // The first task ended and ran its removal: both acceptor threads are free again.
  drain_acceptor_pool();
  EXPECT_EQ(texts(table_.get_endpoints()), (std::set<std::string>{"tcp/127.0.0.1:6?second=1"}));
  EXPECT_TRUE(del(addr("127.0.0.1", 6)).has_value());
}

// A table keyed by path, whose entries hold something (a lock, for the Unix-socket manager).
class PathListeners : public ::testing::Test {
 protected:
  // Adds a listener under `path` holding a fresh value; `held` watches it.
  void add(const std::string& path, std::function<asio::awaitable<QResult<void>>(CancellationToken)> task =
                                        [](CancellationToken t) { return until_cancelled(t); }) {
    CancellationToken token;
    auto value = std::make_shared<int>(0);
    held_ = value;
    table_.add(path, ep("unixsock-stream/" + path), task(token), token, std::move(value));
  }
  ~PathListeners() override {
    for (const auto& [path, endpoint] : table_.entries()) {
      (void)rt_.block_on(table_.remove(path));
    }
  }

  link_test::TestRuntime rt_;
  ListenerTable<std::string> table_{"UnixSocketStream "};
  std::weak_ptr<int> held_;
};

TEST_F(PathListeners, RemovalCallsStoppedBeforeReleasingWhatTheEntryHeld) {
  add("/tmp/a.sock");
  const std::weak_ptr<int> held = held_;
  bool held_when_stopped = false;
  ASSERT_TRUE(rt_.block_on(table_.remove("/tmp/a.sock", [&] { held_when_stopped = !held.expired(); })).has_value());
  EXPECT_TRUE(held_when_stopped);
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(table_.entries().empty());

  bool called = false;
  const QResult<void> again = rt_.block_on(table_.remove("/tmp/a.sock", [&] { called = true; }));
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(called);
  EXPECT_TRUE(again.error().is<ListenerNotFound>());
  EXPECT_EQ(again.error().message(),
            "Can not delete the UnixSocketStream listener because it has not been found: /tmp/a.sock");
}

TEST_F(PathListeners, ATaskEndingByItselfReleasesWhatItsEntryHeld) {
  add("/tmp/b.sock", [](CancellationToken) -> asio::awaitable<QResult<void>> {
    co_return std::unexpected(QError("accept failed"));
  });
  const std::weak_ptr<int> ended = held_;
  add("/tmp/c.sock");
  const std::weak_ptr<int> running = held_;
  EXPECT_TRUE(eventually([&] { return ended.expired(); }));
  ASSERT_EQ(table_.entries().size(), 1u);
  EXPECT_EQ(table_.entries()[0].first, "/tmp/c.sock");
  EXPECT_FALSE(running.expired());
}

// The non-loopback IPv4 addresses, read here without the code under test.
std::set<std::string> ipv4_addresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string_view(text).starts_with("127.")) continue;
    out.insert(text);
  }
  ::freeifaddrs(list);
  return out;
}

TEST_F(Listeners, LocatorsExpandUnspecifiedAddresses) {
  add("tcp/0.0.0.0:7447?m=1#so_sndbuf=9", addr("0.0.0.0", 7447));
  add("tcp/0.0.0.0:7448#iface=lo", addr("0.0.0.0", 7448));
  add("tcp/127.0.0.1:7449?x=y#so_rcvbuf=1", addr("127.0.0.1", 7449));
  std::set<std::string> expected = {"tcp/127.0.0.1:7449?x=y"};
  for (const std::string& ip : ipv4_addresses()) {
    expected.insert(fmt::format("tcp/{}:7447?m=1", ip));
  }
  std::set<std::string> got;
  for (const auto& l : table_.get_locators()) got.insert(std::string(l.as_str()));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(table_.get_locators().size(), expected.size());
}

TEST(AcceptLoop, FailureIsLoggedThrottledAndTheLoopGoesOn) {
  link_test::TestRuntime rt;
  log::CaptureSink sink;
  CancellationToken token;
  std::vector<std::chrono::microseconds> pauses;
  int calls = 0;
  const AcceptLoop loop{.kind = "TCP",
                        .throttle = std::chrono::microseconds(100000),
                        .sleep = [&](std::chrono::microseconds d) -> asio::awaitable<void> {
                          pauses.push_back(d);
                          co_return;
                        }};
  AcceptOne accept_one = [&]() -> asio::awaitable<QResult<void>> {
    ++calls;
    if (calls <= 2) {
      co_return std::unexpected(QError("Too many open files"));
    }
    token.cancel();
    co_return QResult<void>{};
  };
  const QResult<void> result = rt.block_on(run_accept_loop(loop, addr("127.0.0.1", 9), token, accept_one));
  ASSERT_TRUE(result.has_value());
  EXPECT_GE(calls, 3);
  EXPECT_EQ(pauses, (std::vector<std::chrono::microseconds>(2, std::chrono::microseconds(100000))));
  EXPECT_TRUE(sink.contains("Too many open files. Hint: increase the system open file limit."));
}

TEST(AcceptLoop, MissingLocalAddressEndsWithItsError) {
  link_test::TestRuntime rt;
  log::CaptureSink sink;
  const AcceptLoop loop{.kind = "TLS", .throttle = std::chrono::microseconds(1)};
  bool called = false;
  const QResult<void> result = rt.block_on(run_accept_loop(
      loop, std::unexpected(QError("Bad file descriptor")), CancellationToken(),
      [&]() -> asio::awaitable<QResult<void>> {
        called = true;
        co_return QResult<void>{};
      }));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(called);
  EXPECT_TRUE(sink.contains("Can not accept TLS connections: Bad file descriptor"));
}

}  // namespace
}  // namespace listeners_test
}  // namespace qurel::links
