#include <qurel/asio/asio.hpp>
#include <qurel/asio/run_on.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;

asio::awaitable<int> wait_then_answer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 42;
}

TEST(CompiledAsio, RunsACoroutineToCompletion) {
  asio::io_context io;
  int answer = 0;
  std::exception_ptr failure;
  asio::co_spawn(io, wait_then_answer(), [&](std::exception_ptr e, int value) {
    failure = e;
    answer = value;
  });
  io.run();
  EXPECT_EQ(failure, nullptr);
  EXPECT_EQ(answer, 42);
}

}  // namespace

namespace {

// The caller runs on `here`, the work on `there`; the test turns both by hand.
struct TwoContexts {
  asio::io_context here;
  asio::io_context there;
  asio::cancellation_signal cancel;  // the caller's
  std::optional<int> answer;
  std::exception_ptr failure;

  void start(asio::awaitable<int> work) {
    asio::co_spawn(
        here,
        [this, work = std::move(work)]() mutable -> asio::awaitable<void> {
          asio::awaitable<int> spawned = std::move(work);
          answer = co_await qurel::run_on(there.get_executor(), std::move(spawned));
        },
        asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) { failure = e; }));
    here.poll();  // the caller hands the work over
  }
  // Turns both contexts until the caller's coroutine has ended.
  void finish() {
    for (int turn = 0; turn < 4; ++turn) {
      there.restart();
      there.poll();
      here.restart();
      here.poll();
    }
  }
};

asio::awaitable<int> answer_at_once() { co_return 42; }

asio::awaitable<int> wait_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 42;
}

asio::awaitable<int> fail() {
  throw std::runtime_error("failed on the other context");
  co_return 0;
}

// The work's value, its failure and the caller's cancellation all cross between the contexts.
TEST(RunOn, TheValueFailureAndCancellationCrossBetweenContexts) {
  TwoContexts answered;
  answered.start(answer_at_once());
  answered.finish();
  EXPECT_EQ(answered.answer, 42);
  EXPECT_EQ(answered.failure, nullptr);

  TwoContexts cancelled;
  cancelled.start(wait_long());
  cancelled.there.poll();  // the work waits
  cancelled.cancel.emit(asio::cancellation_type::terminal);
  cancelled.finish();
  EXPECT_FALSE(cancelled.answer.has_value());
  ASSERT_NE(cancelled.failure, nullptr) << "the cancellation never reached the work";
  try {
    std::rethrow_exception(cancelled.failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  TwoContexts failed;
  failed.start(fail());
  failed.finish();
  ASSERT_NE(failed.failure, nullptr);
  try {
    std::rethrow_exception(failed.failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed on the other context");
  }
}

}  // namespace
