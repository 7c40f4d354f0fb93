// A loop that always has work, on a worker of its own (an io_context one thread runs): with
// its budget, a handler posted and a timer armed while it spins still get their turn.
#include <qurel/runtime/turn_budget.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>

namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::runtime::TurnBudget;

TEST(TurnBudget, AHotLoopLetsTheOtherTasksOfItsWorkerRun) {
  asio::io_context worker(1);
  bool posted_ran = false;
  bool timer_fired = false;
  int turns = 0;
  // Spins until both others ran; the guard only ends a loop that never lets them.
  auto hot = [&]() -> asio::awaitable<void> {
    TurnBudget budget;
    const auto guard = std::chrono::steady_clock::now() + 10s;
    while (!(posted_ran && timer_fired) && std::chrono::steady_clock::now() < guard) {
      if (budget.exhausted()) {
        co_await budget.yield();
        ++turns;
      }
    }
  };
  asio::co_spawn(worker, hot(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  asio::post(worker, [&] { posted_ran = true; });
  asio::steady_timer timer(worker, 2ms);
  timer.async_wait([&](boost::system::error_code ec) { timer_fired = !ec; });
  worker.run();
  EXPECT_TRUE(posted_ran);
  EXPECT_TRUE(timer_fired);
  // The timer needs the reactor, which runs only between turns: at least one came after it.
  EXPECT_GE(turns, 1);
}

}  // namespace
