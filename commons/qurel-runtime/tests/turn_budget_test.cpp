// A loop that always has work, on a worker of its own (an io_context one thread runs): with
// its budget, a handler posted and a timer armed while it spins still get their turn, and a
// socket that became readable during a turn is served before the loop's next one.
#include <qurel/runtime/turn_budget.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <exception>
#include <string>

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

// The case a flood makes: a link's socket becomes readable while another link's loop holds
// the worker. Its reader must run as soon as that turn ends, not one whole turn later: that
// extra turn is what a flood added to every round trip beside it.
TEST(TurnBudget, AReaderMadeReadyDuringATurnRunsBeforeTheNextTurn) {
  asio::io_context worker(1);
  asio::local::stream_protocol::socket quiet(worker);
  asio::local::stream_protocol::socket peer(worker);
  asio::local::connect_pair(quiet, peer);
  std::string order;
  quiet.async_wait(asio::socket_base::wait_read, [&](boost::system::error_code ec) { order += ec ? "!" : "R"; });
  auto hot = [&]() -> asio::awaitable<void> {
    TurnBudget budget;
    // The byte arrives during the first turn, which then spins to its end.
    const std::array<char, 1> byte{'x'};
    EXPECT_EQ(asio::write(peer, asio::buffer(byte)), 1U);
    order += "1";
    while (!budget.exhausted()) {
    }
    co_await budget.yield();
    order += "2";
  };
  asio::co_spawn(worker, hot(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  worker.run();
  EXPECT_EQ(order, "1R2");
}

// A wait went through the worker's queue, so the unit after it does not yield too (a round
// trip's reader waits before every message); but the turn is not started anew, so a loop that
// goes on without waiting yields at its next check.
TEST(TurnBudget, TheUnitAfterAWaitGoesOnAndTheTurnStillEndsAtItsSlice) {
  TurnBudget budget;
  const auto past_slice = std::chrono::steady_clock::now() + 2 * TurnBudget::kSlice;
  while (std::chrono::steady_clock::now() < past_slice) {
  }
  TurnBudget::note_wait();
  EXPECT_FALSE(budget.exhausted());
  EXPECT_TRUE(budget.exhausted());
  // A wait noted before a yield is behind it: it frees no unit of the turn the yield starts.
  TurnBudget::note_wait();
  asio::io_context worker(1);
  bool ended_at_its_slice = false;
  asio::co_spawn(
      worker,
      [&]() -> asio::awaitable<void> {
        co_await budget.yield();
        const auto past = std::chrono::steady_clock::now() + 2 * TurnBudget::kSlice;
        while (std::chrono::steady_clock::now() < past) {
        }
        ended_at_its_slice = budget.exhausted();
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  worker.run();
  EXPECT_TRUE(ended_at_its_slice);
}

}  // namespace
