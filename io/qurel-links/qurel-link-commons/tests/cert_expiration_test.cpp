#include <qurel/link_test/fake_expiration_clock.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/link_cert_expiration.hpp>
#include <qurel/log/capture_sink.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace qurel::links {
namespace cert_expiration_test {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::system_clock::time_point;

using FakeClock = link_test::FakeExpirationClock;

class FakeLink : public LinkWithCertExpiration {
 public:
  explicit FakeLink(QResult<void> result) : result_(std::move(result)) {}
  asio::awaitable<QResult<void>> expire() override {
    ++expired;
    co_return result_;
  }
  std::atomic<int> expired{0};

 private:
  QResult<void> result_;
};

const SocketAddr kSrc{asio::ip::make_address("127.0.0.1"), 7447};
const SocketAddr kDst{asio::ip::make_address("127.0.0.1"), 40000};
const Instant kStart = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

class ExpirationWatcher : public ::testing::Test {
 protected:
  std::string wait(LinkCertExpirationManager& manager) {
    QResult<void> r = rt_.block_on(manager.wait_for_expiration_task());
    return r ? "ok" : r.error().message();
  }
  link_test::TestRuntime rt_;
  log::CaptureSink logs_;
};

TEST_F(ExpirationWatcher, SleepsInCappedStepsThenExpiresTheLink) {
  FakeClock clock(kStart);
  auto link = std::make_shared<FakeLink>(std::unexpected(QError("closing failed")));
  LinkCertExpirationManager manager(link, kSrc, kDst, "tls", kStart + 25min, clock.clock());
  // The task's result is expire()'s.
  EXPECT_EQ(wait(manager), "closing failed");
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{600s, 600s, 300s}));
  EXPECT_EQ(link->expired, 1);
  EXPECT_TRUE(logs_.contains("Closing TLS link 127.0.0.1:7447 => 127.0.0.1:40000 : remote certificate chain expired"));
}

TEST_F(ExpirationWatcher, PastDateExpiresAtOnce) {
  FakeClock clock(kStart);
  auto link = std::make_shared<FakeLink>(QResult<void>{});
  LinkCertExpirationManager manager(link, kSrc, kDst, "quic", kStart - 1s, clock.clock());
  EXPECT_EQ(wait(manager), "ok");
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(link->expired, 1);
  EXPECT_TRUE(logs_.contains("Closing QUIC link"));
}

TEST_F(ExpirationWatcher, GoneLinkEndsQuietly) {
  FakeClock clock(kStart);
  auto link = std::make_shared<FakeLink>(std::unexpected(QError("must not run")));
  std::weak_ptr<LinkWithCertExpiration> weak = link;
  link.reset();
  LinkCertExpirationManager manager(weak, kSrc, kDst, "tls", kStart + 1min, clock.clock());
  EXPECT_EQ(wait(manager), "ok");
  EXPECT_FALSE(logs_.contains("remote certificate chain expired"));
}

TEST_F(ExpirationWatcher, CancellingEndsTheSleepWithoutExpiring) {
  FakeClock clock(kStart);
  auto ended = std::make_shared<std::promise<void>>();
  auto link = std::make_shared<FakeLink>(QResult<void>{});
  LinkCertExpirationManager manager(link, kSrc, kDst, "tls", kStart + 24h * 365, clock.blocking(ended));
  EXPECT_TRUE(manager.set_closing());
  EXPECT_FALSE(manager.set_closing());
  manager.cancel_expiration_task();
  manager.cancel_expiration_task();
  EXPECT_EQ(wait(manager), "ok");
  EXPECT_EQ(link->expired, 0);
  EXPECT_FALSE(logs_.contains("remote certificate chain expired"));
}

TEST_F(ExpirationWatcher, DestroyingTheManagerEndsItsTask) {
  FakeClock clock(kStart);
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> sleeper_ended = ended->get_future();
  auto link = std::make_shared<FakeLink>(QResult<void>{});
  auto manager =
      std::make_unique<LinkCertExpirationManager>(link, kSrc, kDst, "tls", kStart + 24h * 365, clock.blocking(ended));
  manager.reset();
  // A bound on a failure, not a pause: the sleeper ends as soon as the token is cancelled.
  EXPECT_EQ(sleeper_ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(link->expired, 0);
}

TEST_F(ExpirationWatcher, SecondWaitIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeClock clock(kStart);
        auto link = std::make_shared<FakeLink>(QResult<void>{});
        LinkCertExpirationManager manager(link, kSrc, kDst, "tls", kStart, clock.clock());
        (void)wait(manager);
        (void)wait(manager);
      },
      "handle should be set");
}

}  // namespace
}  // namespace cert_expiration_test
}  // namespace qurel::links
