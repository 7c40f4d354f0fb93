#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <thread>

namespace wait_queue_test {
namespace {

namespace asio = qurel::asio;
using qurel::sync::WaitQueue;

// A wake-up taken out of the queue belongs to the waiter: a cancellation that arrives before
// the owner calls it (the owner has already released its mutex) changes nothing, and the
// waiter completes once, without error, when it is called.
TEST(WaitQueue, ATakenWakeUpStandsAgainstALaterCancellation) {
  asio::io_context io;
  qurel::sync::RawMutex mutex;
  WaitQueue queue;
  auto owner = std::make_shared<int>(0);
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> result;
  int completions = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await queue.async_wait(mutex, owner, [] { return false; });
        ++completions;
      },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  io.poll();
  ASSERT_FALSE(result.has_value());
  WaitQueue::Completion wake;
  {
    qurel::sync::MutexLock lock(mutex);
    ASSERT_FALSE(queue.empty());
    wake = queue.take_one();
    EXPECT_TRUE(queue.empty());
  }
  ASSERT_TRUE(wake);
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_FALSE(result.has_value()) << "completed before the wake-up was called";
  wake(boost::system::error_code());
  io.restart();
  io.poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->message();
  EXPECT_EQ(completions, 1);
}

// Nothing is handed back for an empty queue or a parked thread; the thread is woken at once.
TEST(WaitQueue, TakeOneWakesAParkedThreadItselfAndHandsBackNothing) {
  qurel::sync::RawMutex mutex;
  WaitQueue queue;
  {
    qurel::sync::MutexLock lock(mutex);
    EXPECT_FALSE(queue.take_one());
  }
  bool parked = false;
  bool woken = false;
  std::thread waiter([&] {
    WaitQueue::Lock lock(mutex);
    parked = true;
    queue.wait(lock);
    woken = true;
  });
  for (;;) {
    qurel::sync::MutexLock lock(mutex);
    if (parked && !queue.empty()) {
      EXPECT_FALSE(queue.take_one());
      break;
    }
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace wait_queue_test
