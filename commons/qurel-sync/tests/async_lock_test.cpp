#include <qurel/sync/async_mutex.hpp>
#include <qurel/sync/async_rw_lock.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = qurel::asio;
using qurel::sync::AsyncMutex;
using qurel::sync::AsyncRwLock;

// Runs every ready handler of `io`: a task then runs until it holds what it waits for, or parks.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Coroutines on one io_context, each run at once until it finishes or parks; how each one
// ended is recorded.
struct Holders {
  asio::io_context io;
  std::vector<std::string> order;
  std::vector<std::exception_ptr> failures;

  template <class Awaitable>
  void spawn(Awaitable task, asio::cancellation_slot slot = {}) {
    asio::co_spawn(io, std::move(task),
                   asio::bind_cancellation_slot(slot, [this](std::exception_ptr e) { failures.push_back(e); }));
    settle(io);
  }
};

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Holders h;
  AsyncMutex<std::vector<int>> mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  // Coroutine lambdas keep their captures in the lambda object, so it must outlive the tasks.
  auto entrant = [&](int i) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    guard->push_back(i);
  };
  for (int i = 1; i <= 4; ++i) h.spawn(entrant(i));
  EXPECT_FALSE(mutex.try_lock().has_value()) << "a free slot never goes to a newcomer ahead of waiters";
  first.reset();  // unlocks; each waiter in turn takes and drops the lock
  settle(h.io);
  auto last = mutex.try_lock();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(**last, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(h.failures.size(), 4u);
  for (const auto& e : h.failures) EXPECT_EQ(e, nullptr);
}

TEST(AsyncMutex, CancelledWaiterTakesNothingAndTheNextOneGetsTheLock) {
  Holders h;
  AsyncMutex<std::vector<std::string>> mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel_second;
  auto entrant = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    guard->push_back(name);
  };
  h.spawn(entrant("first"));
  h.spawn(entrant("second"), cancel_second.slot());
  h.spawn(entrant("third"));
  cancel_second.emit(asio::cancellation_type::terminal);
  settle(h.io);
  ASSERT_EQ(h.failures.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(h.failures[0]), boost::system::system_error);

  held.reset();
  settle(h.io);
  auto after = mutex.try_lock();
  ASSERT_TRUE(after.has_value()) << "a cancelled waiter must not keep the lock";
  EXPECT_EQ(**after, (std::vector<std::string>{"first", "third"}));
}

TEST(AsyncMutex, CancellingTheOnlyWaiterLeavesTheLockUsable) {
  Holders h;
  AsyncMutex<int> mutex(0);
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel;
  auto waiter = [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); };
  h.spawn(waiter(), cancel.slot());
  cancel.emit(asio::cancellation_type::terminal);
  settle(h.io);
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// What a transport does with its status: lock it, hand the guard to the caller.
asio::awaitable<AsyncMutex<int>::Guard> lock_and_set(AsyncMutex<int>& mutex, int value) {
  auto guard = co_await mutex.lock();
  *guard = value;
  co_return guard;
}

TEST(AsyncMutex, GuardReturnedFromAFunctionUnlocksWhenDropped) {
  Holders h;
  AsyncMutex<int> mutex(0);
  std::optional<AsyncMutex<int>::Guard> kept;
  auto keeper = [&]() -> asio::awaitable<void> { kept.emplace(co_await lock_and_set(mutex, 7)); };
  h.spawn(keeper());
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value()) << "the returned guard still holds the lock";
  auto moved = std::move(*kept);
  kept.reset();
  EXPECT_FALSE(mutex.try_lock().has_value()) << "moving a guard keeps the lock held";
  moved.unlock();
  auto again = mutex.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 7);
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterIsNotStarvedByLaterReaders) {
  Holders h;
  AsyncRwLock<std::vector<std::string>> lock;
  std::vector<std::string> seen;
  auto first_reader = lock.try_read();
  auto second_reader = lock.try_read();
  ASSERT_TRUE(first_reader && second_reader) << "readers share";
  EXPECT_FALSE(lock.try_write().has_value());

  auto writer = [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    w->push_back("writer");
  };
  auto reader = [&]() -> asio::awaitable<void> {
    auto r = co_await lock.read();
    seen = *r;
  };
  h.spawn(writer());
  EXPECT_FALSE(lock.try_read().has_value()) << "a reader may not pass a waiting writer";
  h.spawn(reader());
  EXPECT_TRUE(seen.empty());

  first_reader.reset();
  settle(h.io);
  EXPECT_TRUE(seen.empty()) << "the writer waits for the last earlier reader";
  second_reader.reset();
  settle(h.io);
  EXPECT_EQ(seen, (std::vector<std::string>{"writer"})) << "the later reader runs after the writer";
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncRwLock, CancelledWaitingWriterLetsTheReadersBehindItIn) {
  Holders h;
  AsyncRwLock<int> lock(1);
  auto reader = lock.try_read();
  asio::cancellation_signal cancel_writer;
  int read_value = 0;
  auto writer = [&]() -> asio::awaitable<void> { auto w = co_await lock.write(); };
  auto later_reader = [&]() -> asio::awaitable<void> {
    auto r = co_await lock.read();
    read_value = *r;
  };
  h.spawn(writer(), cancel_writer.slot());
  h.spawn(later_reader());
  EXPECT_EQ(read_value, 0);
  cancel_writer.emit(asio::cancellation_type::terminal);
  settle(h.io);
  EXPECT_EQ(read_value, 1) << "with the writer gone the queued reader shares with the holder";
}

TEST(AsyncMutex, ManyThreadsKeepMutualExclusion) {
  asio::thread_pool pool(4);
  AsyncMutex<int> mutex(0);
  int inside = 0;
  int max_inside = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 500; ++i) {
      auto guard = co_await mutex.lock();
      max_inside = std::max(max_inside, ++inside);
      *guard += 1;
      --inside;
    }
  };
  std::vector<std::future<void>> done;
  for (int t = 0; t < 8; ++t) done.push_back(asio::co_spawn(pool, worker(), asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(**mutex.try_lock(), 8 * 500);
}

}  // namespace
