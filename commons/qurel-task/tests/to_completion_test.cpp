#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/signal.hpp>
#include <qurel/task/to_completion.hpp>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace asio = qurel::asio;
namespace runtime = qurel::runtime;
using qurel::runtime::QRuntime;
using qurel::sync::Signal;

// Waits (cancellably) for `release`, then records that it got past its wait.
asio::awaitable<void> two_steps(Signal started, Signal release, std::atomic<bool>& finished) {
  started.trigger();
  co_await release.wait_async();
  finished = true;
}

// The caller is aborted while its shielded work waits; the work is released only once the
// caller's cancellation has arrived (seen through the caller's own cancellation slot, which
// the shielded wait leaves free), and still runs to its end before the caller ends.
TEST(ToCompletion, TheWorkRunsToItsEndThoughItsCallerIsCancelled) {
  Signal started;
  Signal release;
  Signal cancel_arrived;
  std::atomic<bool> finished = false;
  auto caller = runtime::spawn(QRuntime::Net, [](Signal started, Signal release, Signal cancel_arrived,
                                                 std::atomic<bool>& finished) -> asio::awaitable<void> {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    state.slot().assign([cancel_arrived](asio::cancellation_type) { cancel_arrived.trigger(); });
    co_await qurel::task::to_completion(two_steps(started, release, finished));
  }(started, release, cancel_arrived, finished));
  started.wait();
  caller.abort();
  // Unshielded, the work's wait would take the slot over and the abort would end the caller.
  while (!cancel_arrived.is_triggered() && !caller.is_finished()) std::this_thread::yield();
  ASSERT_TRUE(cancel_arrived.is_triggered()) << "the caller's cancellation reached its work";
  EXPECT_FALSE(finished);
  release.trigger();
  (void)caller.wait();
  EXPECT_TRUE(finished) << "the work was cut short";
}

// Awaited directly, the same abort cuts the work at its wait.
TEST(ToCompletion, WithoutItTheAbortCutsTheWorkShort) {
  Signal started;
  Signal release;
  std::atomic<bool> finished = false;
  auto caller = runtime::spawn(QRuntime::Net, two_steps(started, release, finished));
  started.wait();
  caller.abort();
  EXPECT_FALSE(caller.wait().has_value());
  release.trigger();
  EXPECT_FALSE(finished);
}

}  // namespace
