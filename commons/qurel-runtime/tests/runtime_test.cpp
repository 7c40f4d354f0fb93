#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/runtime_config.hpp>
#include <qurel/sync/signal.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
namespace runtime = qurel::runtime;
using qurel::runtime::JoinError;
using qurel::runtime::QRuntime;
using qurel::sync::Signal;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> answer_after(std::chrono::milliseconds d, int value) {
  co_await sleep_for(d);
  co_return value;
}

asio::awaitable<int> fail_with(std::string what) {
  co_await sleep_for(0ms);
  throw std::runtime_error(what);
}

std::optional<JoinError::Reason> join_reason(const qurel::QResult<int>& r) {
  if (r) return std::nullopt;
  EXPECT_TRUE(r.error().is<JoinError>());
  return r.error().get<JoinError>()->reason;
}

TEST(Spawn, JoinGivesTheValueOrAJoinError) {
  EXPECT_EQ(runtime::spawn(QRuntime::Net, answer_after(1ms, 42)).wait(), 42);

  auto failed = runtime::spawn(QRuntime::Net, fail_with("disk on fire")).wait();
  EXPECT_EQ(join_reason(failed), JoinError::Reason::failed);
  EXPECT_EQ(failed.error().message(), "task failed: disk on fire");

  auto sleeping = runtime::spawn(QRuntime::Net, answer_after(1h, 0));
  sleeping.abort();
  auto aborted = sleeping.wait();
  EXPECT_EQ(join_reason(aborted), JoinError::Reason::aborted);
  EXPECT_EQ(aborted.error().message(), "task was aborted");
}

TEST(Spawn, AsyncJoinFromAnotherTask) {
  auto outer = runtime::spawn(QRuntime::Rx, []() -> asio::awaitable<int> {
    auto inner = runtime::spawn(QRuntime::Net, answer_after(1ms, 7));
    auto value = co_await inner.join();
    co_return value ? *value + 1 : -1;
  }());
  EXPECT_EQ(outer.wait(), 8);
}

TEST(Spawn, DroppedHandleLeavesTheTaskRunning) {
  Signal started, release, finished;
  {
    auto handle = runtime::spawn(QRuntime::Net, [](Signal started, Signal release, Signal finished) -> asio::awaitable<void> {
      started.trigger();
      co_await release.wait_async();
      finished.trigger();
    }(started, release, finished));
  }
  started.wait();
  release.trigger();
  finished.wait();
  EXPECT_TRUE(finished.is_triggered());
}

TEST(Spawn, ATaskNeverStartsInsideTheSpawnCallEvenOnTheSpawnersOwnWorker) {
  // A spawner may hold a lock that the new task takes: a task begun inside spawn() would then
  // lock it again on the same thread. The pool's workers are picked in turn, so enough spawns
  // from one worker land on that worker too.
  auto outer = runtime::spawn(QRuntime::Net, []() -> asio::awaitable<int> {
    const std::thread::id spawner = std::this_thread::get_id();
    auto inside_spawn = std::make_shared<std::atomic<bool>>(false);
    auto started_inside = std::make_shared<std::atomic<int>>(0);
    std::vector<runtime::TaskHandle<void>> tasks;
    for (int i = 0; i < 64; ++i) {
      inside_spawn->store(true);
      tasks.push_back(runtime::spawn(QRuntime::Net, [](std::thread::id spawner, std::shared_ptr<std::atomic<bool>> inside,
                                                       std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
        if (std::this_thread::get_id() == spawner && inside->load()) count->fetch_add(1);
        co_return;
      }(spawner, inside_spawn, started_inside)));
      inside_spawn->store(false);
    }
    for (auto& task : tasks) (void)co_await task.join();
    co_return started_inside->load();
  }());
  const qurel::QResult<int> started_inside = outer.wait();
  ASSERT_TRUE(started_inside);
  EXPECT_EQ(*started_inside, 0) << "tasks begun inside spawn()";
}

// The thread a task spawned with `placement` runs on.
std::thread::id thread_of(const runtime::LoopPlacement& placement) {
  auto id = runtime::spawn(placement, []() -> asio::awaitable<std::thread::id> {
               co_return std::this_thread::get_id();
             }()).wait();
  EXPECT_TRUE(id.has_value());
  return id.value_or(std::thread::id());
}

TEST(PlaceLoop, LoopsSpreadOverTheWorkersWhateverIsPlacedInTurnMeanwhile) {
  // A link places a timer and a loop: taken each in turn, every link's loop would land on the
  // same worker of a two-worker pool.
  std::set<const void*> workers;
  for (int i = 0; i < 8; ++i) workers.insert(&runtime::executor(QRuntime::Rx).context());
  if (workers.size() < 2) GTEST_SKIP() << "the receive pool has one worker here";

  std::vector<runtime::LoopPlacement> held;
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    (void)runtime::executor(QRuntime::Rx);  // a timer placed in turn between two loops
    held.push_back(runtime::place_loop(QRuntime::Rx));
    threads.insert(thread_of(held.back()));
  }
  EXPECT_EQ(threads.size(), workers.size()) << "each loop on a worker of its own";

  // Every task spawned with one placement runs on its worker.
  EXPECT_EQ(thread_of(held.front()), thread_of(held.front()));

  // A loop that ends frees its worker for the next one.
  const std::thread::id freed = thread_of(held.front());
  held.erase(held.begin());
  (void)runtime::executor(QRuntime::Rx);
  const runtime::LoopPlacement next = runtime::place_loop(QRuntime::Rx);
  EXPECT_EQ(thread_of(next), freed);
}

TEST(Spawn, OnAnIoContextOfTheCallersOwnTheLabelNamesTheTask) {
  qurel::log::CaptureSink sink;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  EXPECT_EQ(runtime::spawn("own-label", io.get_executor(), answer_after(1ms, 7)).wait(), 7);
  auto failed = runtime::spawn("own-label", io.get_executor(), fail_with("no luck")).wait();
  EXPECT_EQ(join_reason(failed), JoinError::Reason::failed);
  work.reset();
  runner.join();
  EXPECT_TRUE(sink.contains("A task on pool own-label failed: no luck"));
}

TEST(SpawnBlocking, OnThreadsOfTheCallersOwnAJobNoThreadTookFailsTheTask) {
  std::vector<std::move_only_function<void()>> queued;
  auto ran = runtime::spawn_blocking("own", [&](std::move_only_function<void()> job) { queued.push_back(std::move(job)); },
                                     [] { return 5; });
  ASSERT_EQ(queued.size(), 1U);
  queued.front()();
  EXPECT_EQ(ran.wait(), 5);

  auto refused = runtime::spawn_blocking(
      "own", [](std::move_only_function<void()>) { throw std::runtime_error("no thread"); }, [] { return 5; });
  auto result = refused.wait();
  EXPECT_EQ(join_reason(result), JoinError::Reason::failed);
  EXPECT_EQ(result.error().message(), "task failed: no thread");
}

TEST(SpawnBlocking, RunsOnANamedBlockingThreadOfThePool) {
  auto name = runtime::spawn_blocking(QRuntime::App, [] {
                char buffer[16] = {};
                pthread_getname_np(pthread_self(), buffer, sizeof buffer);
                return std::string(buffer);
              }).wait();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("app-", 0), 0u) << *name;
}

TEST(BlockInPlace, ReturnsTheValueFromAThreadOutsideTheRuntime) {
  EXPECT_EQ(runtime::block_in_place(QRuntime::Net, answer_after(1ms, 5)), 5);
  EXPECT_THROW(runtime::block_in_place(QRuntime::Net, fail_with("nope")), std::runtime_error);
}

TEST(BlockInPlace, OnTheOnlyWorkerOfAPoolWaitingForWorkOnThatPoolCompletes) {
  // tx has one worker by default: without a stand-in the blocked worker would deadlock.
  auto outer = runtime::spawn(QRuntime::Tx, []() -> asio::awaitable<int> {
    co_return runtime::block_in_place(QRuntime::Tx, answer_after(1ms, 11)) +
        runtime::block_in_place(QRuntime::Tx, []() -> asio::awaitable<int> {
          co_return runtime::block_in_place(QRuntime::Tx, answer_after(0ms, 1));  // nested
        }());
  }());
  EXPECT_EQ(outer.wait(), 12);
}

TEST(Pools, WorkerThreadNamesAreVisibleToTheSystem) {
  runtime::spawn(QRuntime::Acc, sleep_for(0ms)).wait();
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  // As many as QUREL_RUNTIME gives the pool (two by default).
  const std::size_t workers = runtime::runtime_config_from_environment()[QRuntime::Acc].threads;
  for (std::size_t i = 0; i < workers; ++i) EXPECT_TRUE(names.contains("acc-" + std::to_string(i))) << i;
}

using BlockInPlaceDeathTest = ::testing::Test;

TEST_F(BlockInPlaceDeathTest, StopsOnACurrentThreadRuntime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        runtime::CurrentThreadScope current_thread;
        runtime::block_in_place(QRuntime::Net, answer_after(0ms, 1));
      },
      "block_in_place cannot be called on a current-thread runtime");
}

TEST_F(BlockInPlaceDeathTest, StopsAfterThePoolsWereShutDownAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // Registered before the pools' hook, so it runs after it.
        std::atexit([] { runtime::block_in_place(QRuntime::Net, answer_after(0ms, 1)); });
        runtime::spawn(QRuntime::Net, sleep_for(0ms)).wait();
        std::exit(0);
      },
      "block_in_place cannot be called after the runtime pools were shut down at process exit");
}

TEST_F(BlockInPlaceDeathTest, PoolsShutDownTurnsTrueOnlyOnceTheExitHookRan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the pools' hook, so it runs after it.
        std::atexit([] { std::_Exit(runtime::pools_shut_down() ? 7 : 8); });
        runtime::spawn(QRuntime::Net, sleep_for(0ms)).wait();
        if (runtime::pools_shut_down()) std::_Exit(9);
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

// Set once a task's blocking section was refused after the pools' exit hook ran.
std::atomic<bool> g_refused_at_exit{false};

// A task still running when the process begins to exit (as a connection under way after its
// session closed): it blocks only once the pools' exit hook has run.
asio::awaitable<void> block_once_the_pools_are_shut_down(std::atomic<bool>& started) {
  started.store(true);
  while (!runtime::pools_shut_down()) std::this_thread::yield();
  try {
    (void)runtime::block_in_place(QRuntime::App, answer_after(0ms, 1));
  } catch (const runtime::PoolsShutDown& refused) {
    g_refused_at_exit.store(std::string_view(refused.what()) == runtime::kBlockAfterExitMessage);
  }
  co_return;
}

TEST_F(BlockInPlaceDeathTest, ATaskThatBlocksAfterThePoolsWereShutDownIsRefusedAndTheExitGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the pools' hook, so it runs after the hook joined the task's thread.
        std::atexit([] { std::_Exit(g_refused_at_exit.load() ? 0 : 3); });
        std::atomic<bool> started{false};
        (void)runtime::spawn(QRuntime::Net, block_once_the_pools_are_shut_down(started));
        while (!started.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Touches the logging registries without pause until the pools' exit hook has run.
asio::awaitable<void> log_until_pools_shut_down(std::atomic<bool>& started) {
  while (!runtime::pools_shut_down()) {
    qurel::log::set_filter("info");
    started.store(true);
  }
  co_return;
}

TEST_F(BlockInPlaceDeathTest, APoolThreadThatLogsUntilExitEndsBeforeLoggingIsTornDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The pool is made before anything logged in this process.
        std::atomic<bool> started{false};
        (void)runtime::spawn(QRuntime::Net, log_until_pools_shut_down(started));
        while (!started.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
