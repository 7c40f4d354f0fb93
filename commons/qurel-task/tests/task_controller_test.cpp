#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/signal.hpp>
#include <qurel/task/race.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/task/terminatable_task.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
namespace runtime = qurel::runtime;
using qurel::runtime::JoinError;
using qurel::runtime::QRuntime;
using qurel::sync::Signal;
using qurel::task::TaskController;
using qurel::task::TerminatableTask;
using Clock = std::chrono::steady_clock;

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

// A task that cannot be cancelled: it ends only when `release` is triggered.
asio::awaitable<int> stuck_until(Signal release, Signal ended) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await release.wait_async();
  ended.trigger();
  co_return 1;
}

bool aborted(const qurel::QResult<int>& r) {
  return !r && r.error().is<JoinError>() && r.error().get<JoinError>()->reason == JoinError::Reason::aborted;
}

TEST(Within, GivesTheValueInTimeAndNothingAfterTheLimit) {
  struct Row {
    const char* name;
    std::chrono::milliseconds work;
    std::chrono::nanoseconds limit;
    std::optional<int> expected;
  };
  const Row rows[] = {
      {"in time", 0ms, 5s, 7},
      {"too late: cancelled at the limit", 10s, 50ms, std::nullopt},
      {"the longest duration is no limit", 20ms, std::chrono::nanoseconds::max(), 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = Clock::now();
    EXPECT_EQ(runtime::block_in_place(QRuntime::Net, qurel::task::within(sleep_then(row.work, 7), row.limit)),
              row.expected);
    EXPECT_LT(Clock::now() - start, 5s);  // a late future is cancelled, not awaited to its end
  }
}

TEST(TaskController, TerminateAllAsyncWaitsForATaskThatIgnoresTheToken) {
  TaskController controller;
  auto probe = controller.get_cancellation_token();
  Signal release;
  auto task = controller.spawn_with_rt(QRuntime::Net, [](Signal release) -> asio::awaitable<int> {
    co_await release.wait_async();
    co_return 3;
  }(release));
  auto terminating = runtime::spawn(QRuntime::Rx, controller.terminate_all_async());
  runtime::block_in_place(QRuntime::Net, probe.cancelled());  // the token is cancelled...
  EXPECT_FALSE(terminating.is_finished());                     // ...yet the task holds it open
  release.trigger();
  EXPECT_TRUE(terminating.wait());
  EXPECT_EQ(task.wait(), 3);  // not raced against the token: it ran to its end
}

TEST(TaskController, AbortableTaskEndsAtOnceOnCancellation) {
  TaskController controller;
  auto sleeper = controller.spawn_abortable_with_rt(QRuntime::Net, sleep_then(1h, 0));
  auto quick = controller.spawn_abortable_with_rt(QRuntime::Net, sleep_then(0ms, 9));
  EXPECT_EQ(quick.wait(), 9);
  EXPECT_TRUE(controller.terminate_all(10s));
  EXPECT_TRUE(aborted(sleeper.wait()));
}

TEST(TaskController, BlockingTerminationReturnsAtItsTimeoutWithAStuckTask) {
  TaskController controller;
  Signal release, ended;
  controller.spawn_with_rt(QRuntime::Net, stuck_until(release, ended));
  const auto start = Clock::now();
  EXPECT_FALSE(controller.terminate_all(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(ended.is_triggered());
  release.trigger();
  ended.wait();
}

TEST(TaskController, BlockingTerminationFromAWorkerOfTheTasksOwnPoolCompletes) {
  // tx has one worker: the terminating worker must let the task it waits for run.
  auto outer = runtime::spawn(QRuntime::Tx, []() -> asio::awaitable<bool> {
    TaskController controller;
    controller.spawn_with_rt(QRuntime::Tx, [](qurel::task::CancellationToken token) -> asio::awaitable<int> {
      co_await token.cancelled();
      co_return 0;
    }(controller.get_cancellation_token()));
    co_return controller.terminate_all(10s);
  }());
  EXPECT_EQ(outer.wait(), true);
}

TEST(TerminatableTask, DropCancelsACooperativeTask) {
  Signal ended;
  {
    auto task = TerminatableTask::spawn_abortable(QRuntime::Net, [](Signal ended) -> asio::awaitable<int> {
      struct OnEnd {
        Signal s;
        ~OnEnd() { s.trigger(); }
      } on_end{ended};
      co_return co_await sleep_then(1h, 0);
    }(ended));
  }
  EXPECT_TRUE(ended.is_triggered());  // the drop waited for the task's end
}

TEST(TerminatableTaskDeathTest, ADropAfterThePoolsShutDownAtExitReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::optional<TerminatableTask> task;
        // Registered before the pools' hook, so it runs after it: the owner is freed at exit.
        std::atexit([] {
          task.reset();
          std::_Exit(task ? 8 : 7);
        });
        task.emplace(TerminatableTask::spawn_abortable(QRuntime::Net, sleep_then(1h, 0)));
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(TerminatableTask, DropReturnsWithinItsBoundWhenTheTaskIsStuck) {
  Signal release, ended;
  const auto start = Clock::now();
  {
    auto task = TerminatableTask::spawn_abortable(QRuntime::Net, stuck_until(release, ended), 50ms);
  }
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(ended.is_triggered());
  release.trigger();
  ended.wait();
}

}  // namespace
