#include <velko/core/spawn_logged.hpp>

#include <qurel/log/capture_sink.hpp>
#include <qurel/task/task_tracker.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace spawn_logged_test {
namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::log::Level;
using velko::core::spawn_logged;

std::size_t error_lines(const qurel::log::CaptureSink& sink) {
  std::size_t n = 0;
  for (const auto& line : sink.lines()) n += line.level == Level::error ? 1 : 0;
  return n;
}

asio::awaitable<void> fail_after_a_step() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("the relay went away");
}

TEST(SpawnLogged, ATaskThatThrowsGivesOneErrorLineWithTheExceptionsText) {
  qurel::log::CaptureSink sink;
  asio::io_context io;
  qurel::task::TaskTracker tracker;
  auto handle = spawn_logged(io.get_executor(), fail_after_a_step(), &tracker);
  EXPECT_EQ(tracker.len(), 1u);
  io.run();
  EXPECT_TRUE(handle.is_finished());
  EXPECT_EQ(tracker.len(), 0u);
  EXPECT_EQ(error_lines(sink), 1u);
  EXPECT_TRUE(sink.contains("the relay went away"));
}

asio::awaitable<void> wait_an_hour(std::promise<void>& suspended, bool& after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  suspended.set_value();
  co_await timer.async_wait(asio::use_awaitable);
  after = true;
}

TEST(SpawnLogged, ATaskAbortedFromAnotherThreadWhileSuspendedEndsWithoutAnErrorLine) {
  qurel::log::CaptureSink sink;
  asio::io_context io;
  std::promise<void> suspended;
  bool after = false;
  auto handle = spawn_logged(io.get_executor(), wait_an_hour(suspended, after));
  std::jthread aborting([&] {
    suspended.get_future().wait();
    handle.abort();
  });
  io.run();  // returns once the task ended: nothing else keeps it busy
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(after);
  EXPECT_EQ(error_lines(sink), 0u);
}

asio::awaitable<void> two_steps(bool& done) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  done = true;
}

TEST(SpawnLogged, ATaskWhoseHandleIsDroppedRunsToItsEnd) {
  asio::io_context io;
  bool done = false;
  { auto dropped = spawn_logged(io.get_executor(), two_steps(done)); }
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace spawn_logged_test
