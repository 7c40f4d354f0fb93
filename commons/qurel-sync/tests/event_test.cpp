#include <qurel/sync/event.hpp>
#include <qurel/sync/signal.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <variant>

namespace event_test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = qurel::asio;
namespace event = qurel::sync::event;
using qurel::sync::Signal;

// Runs `task` on `io` to completion and returns what it returned.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    try {
      out.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
  }, [](std::exception_ptr) {});
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

bool deadline_reached(const qurel::QResult<void>& r) { return !r && r.error().is<event::DeadlineReached>(); }
bool closed(const qurel::QResult<void>& r) { return !r && r.error().is<event::EventClosed>(); }

TEST(Event, NotificationWithNobodyWaitingIsConsumedByTheNextWaitOnly) {
  auto [notifier, waiter] = event::make();
  ASSERT_TRUE(notifier.notify());
  ASSERT_TRUE(notifier.notify());  // a permit, not a count
  EXPECT_TRUE(waiter.wait());
  EXPECT_TRUE(deadline_reached(waiter.wait_deadline(std::chrono::steady_clock::now() + 5ms)));
}

TEST(Event, BlockedWaiterIsWokenByANotifyFromAnotherThread) {
  auto [notifier, waiter] = event::make();
  std::thread notifying([n = notifier] { EXPECT_TRUE(n.notify()); });
  EXPECT_TRUE(waiter.wait());
  notifying.join();
}

TEST(Event, NotifyFailsOnceEveryWaiterCopyIsDropped) {
  auto [notifier, waiter] = event::make();
  std::optional<event::Waiter> copy(waiter);
  { auto gone = std::move(waiter); }
  EXPECT_TRUE(notifier.notify());  // a copy still listens
  copy.reset();
  EXPECT_TRUE(closed(notifier.notify()));
}

TEST(Event, DroppingTheLastNotifierClosesTheEventAfterItsPendingPermit) {
  auto [notifier, waiter] = event::make();
  ASSERT_TRUE(notifier.notify());
  { auto gone = std::move(notifier); }
  EXPECT_TRUE(waiter.wait());  // sent before the close: still delivered
  EXPECT_TRUE(closed(waiter.wait()));
  EXPECT_TRUE(closed(waiter.wait_deadline(std::chrono::steady_clock::now() + 1h)));
}

TEST(Event, ClosingWakesAThreadBlockedInWait) {
  auto [notifier, waiter] = event::make();
  std::optional<event::Notifier> last(std::move(notifier));
  std::thread closing([&] { last.reset(); });
  EXPECT_TRUE(closed(waiter.wait()));
  closing.join();
}

TEST(Event, AsyncWaitIsWokenByNotify) {
  asio::io_context io;
  auto [notifier, waiter] = event::make();
  std::thread notifying([n = notifier] { EXPECT_TRUE(n.notify()); });
  EXPECT_TRUE(run(io, waiter.wait_async()));
  notifying.join();
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Event, CancelledAsyncWaitLeavesTheNextNotificationForTheNextWait) {
  asio::io_context io;
  auto [notifier, waiter] = event::make();
  auto raced = run(io, [](event::Waiter w) -> asio::awaitable<std::variant<qurel::QResult<void>, std::monostate>> {
    co_return co_await (w.wait_async() || sleep(1ms));
  }(waiter));
  EXPECT_EQ(raced.index(), 1u);  // the timer won; the wait was cancelled
  ASSERT_TRUE(notifier.notify());
  EXPECT_TRUE(waiter.wait_deadline(std::chrono::steady_clock::now()));
}

// How a wait raced against a 1 ms timer ended: whether the timer won, what the wait answered
// (when it answered) and whether it threw.
template <class T>
struct Raced {
  bool timer_won = false;
  std::optional<T> answer;
  bool threw = false;
};

template <class T>
asio::awaitable<Raced<T>> race_timer(asio::awaitable<T> wait) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 1ms);
  auto [order, failure, answer, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(wait), asio::deferred),
                                                        timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  Raced<T> out{order[0] == 1, std::nullopt, failure != nullptr};
  if (!failure) out.answer = std::move(answer);
  co_return out;
}

// A write loop races its waits at every wake-up: the losing wait must answer, not throw, and
// still leave the permit. wait_async() keeps throwing for the callers that rely on it.
TEST(Event, AWaitCancelledWhileParkedAnswersNothingWithoutThrowingAndKeepsThePermit) {
  asio::io_context io;
  auto [notifier, waiter] = event::make();
  const auto quiet = run(io, race_timer(waiter.wait_async_or_cancelled()));
  EXPECT_TRUE(quiet.timer_won);
  EXPECT_FALSE(quiet.threw);
  ASSERT_TRUE(quiet.answer.has_value());
  EXPECT_FALSE(quiet.answer->has_value());  // cancelled: no permit taken, no error either
  const auto loud = run(io, race_timer(waiter.wait_async()));
  EXPECT_TRUE(loud.timer_won);
  EXPECT_TRUE(loud.threw);
  ASSERT_TRUE(notifier.notify());
  const auto notified = run(io, waiter.wait_async_or_cancelled());
  ASSERT_TRUE(notified.has_value());
  EXPECT_TRUE(notified->has_value());
  ASSERT_TRUE(notifier.notify());
  { auto gone = std::move(notifier); }
  EXPECT_TRUE(waiter.wait_deadline(std::chrono::steady_clock::now()));  // the permit of before the close
  const auto after_close = run(io, waiter.wait_async_or_cancelled());
  ASSERT_TRUE(after_close.has_value());
  EXPECT_TRUE(closed(*after_close));
}

TEST(Signal, TriggerReleasesBlockedAndAsyncWaitersAndLaterWaitsReturnAtOnce) {
  asio::io_context io;
  Signal signal;
  EXPECT_FALSE(signal.is_triggered());
  std::thread blocked([signal] { signal.wait(); });
  bool async_done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await signal.wait_async();
    async_done = true;
  }, [](std::exception_ptr e) { EXPECT_EQ(e, nullptr); });
  io.poll();
  EXPECT_FALSE(async_done);
  std::thread([signal] { signal.trigger(); }).join();
  io.run();
  blocked.join();
  EXPECT_TRUE(async_done);
  EXPECT_TRUE(signal.is_triggered());
  signal.wait();
  run(io, [](Signal s) -> asio::awaitable<int> {
    co_await s.wait_async();
    co_return 0;
  }(signal));
}

}  // namespace
}  // namespace event_test
