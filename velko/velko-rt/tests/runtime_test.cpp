#include <velko/rt/panic_text.hpp>
#include <velko/rt/runtime.hpp>

#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/blocking_section.hpp>
#include <qurel/sync/signal.hpp>
#include <qurel/test_support/eventually.hpp>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace runtime_test {
namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;
using qurel::runtime::JoinError;
using velko::rt::Runtime;

std::string thread_name() {
  char buffer[16] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

std::size_t threads_named(std::string_view prefix) {
  std::size_t count = 0;
  for (const auto& name : thread_names()) count += name.starts_with(prefix) ? 1 : 0;
  return count;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Task bodies take what they need as parameters: a spawned lambda's captures would die with the
// lambda, before the task runs.
asio::awaitable<std::string> name_of_worker(Runtime* expected, std::thread::id caller) {
  EXPECT_EQ(velko::rt::current(), expected);
  EXPECT_NE(std::this_thread::get_id(), caller);
  co_return thread_name();
}

asio::awaitable<int> after_signal(qurel::sync::Signal signal, int value) {
  co_await signal.wait_async();
  co_return value;
}

asio::awaitable<int> signal_after(qurel::sync::Signal signal, std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  signal.trigger();
  co_return value;
}

asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

asio::awaitable<std::thread::id> this_thread_id() { co_return std::this_thread::get_id(); }

asio::awaitable<bool> no_runtime_here() { co_return velko::rt::current() == nullptr; }

std::unique_ptr<Runtime> multi(std::string name, std::size_t workers) {
  auto runtime = Runtime::multi_thread(std::move(name), workers);
  EXPECT_TRUE(runtime) << runtime.error().to_string();
  return std::move(*runtime);
}

std::optional<JoinError::Reason> join_reason(const qurel::QResult<void>& result) {
  if (result) return std::nullopt;
  EXPECT_TRUE(result.error().is<JoinError>());
  return result.error().get<JoinError>()->reason;
}

TEST(Runtime, ABodyRunsOnTheCallerAndItsTasksOnTheNamedWorkers) {
  auto runtime = multi("rt-body", 3);
  const auto caller = std::this_thread::get_id();
  const auto names = runtime->block_on([&]() -> asio::awaitable<std::set<std::string>> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(velko::rt::current(), runtime.get());
    std::vector<qurel::runtime::TaskHandle<std::string>> tasks;
    for (int i = 0; i < 10; ++i) tasks.push_back(velko::rt::spawn(name_of_worker(runtime.get(), caller)));
    std::set<std::string> seen;
    for (auto& task : tasks) seen.insert((co_await task.join()).value());
    co_return seen;
  }());
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("rt-body-")) << name;
  EXPECT_EQ(velko::rt::current(), nullptr);
}

TEST(Runtime, BlockOnGivesTheBodysValueOrRethrowsWhatEscapedIt) {
  auto runtime = multi("rt-value", 1);
  EXPECT_EQ(runtime->block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(runtime->block_on([]() -> asio::awaitable<void> {
    co_await sleep_for(0ms);
    throw std::runtime_error("body failed");
  }()),
               std::runtime_error);
}

TEST(Runtime, ABlockingJoinInAMultiThreadBodyBlocksOnlyTheCaller) {
  auto runtime = multi("rt-join", 1);
  const int value = runtime->block_on([]() -> asio::awaitable<int> {
    // Two tasks that need each other: they can only end if the workers keep running while the
    // body's thread is blocked in wait().
    qurel::sync::Signal first_ran;
    auto second = velko::rt::spawn(after_signal(first_ran, 2));
    auto first = velko::rt::spawn(signal_after(first_ran, 1ms, 1));
    co_return first.wait().value() + second.wait().value();
  }());
  EXPECT_EQ(value, 3);
}

TEST(Runtime, ACurrentThreadRuntimeRunsItsTasksOnTheBlockOnThread) {
  auto runtime = Runtime::current_thread("rt-local");
  ASSERT_TRUE(runtime);
  const auto caller = std::this_thread::get_id();
  auto early = (*runtime)->spawn(this_thread_id());
  const auto ran_on = (*runtime)->block_on([&]() -> asio::awaitable<std::thread::id> {
    auto late = velko::rt::spawn(this_thread_id());
    EXPECT_EQ((co_await early.join()).value(), caller);
    co_return (co_await late.join()).value();
  }());
  EXPECT_EQ(ran_on, caller);
}

TEST(Runtime, SpawnBlockingRunsOnTheRuntimesBlockingThreads) {
  auto runtime = multi("rt-blk", 1);
  auto result = runtime->spawn_blocking([&runtime] {
                         EXPECT_EQ(velko::rt::current(), runtime.get());
                         return thread_name();
                       })
                    .wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("rt-blk-blocking")) << *result;
}

TEST(Runtime, CurrentIsNullOnThreadsOfNoRuntime) {
  auto runtime = multi("rt-none", 1);
  EXPECT_EQ(velko::rt::current(), nullptr);
  auto on_pool = qurel::runtime::spawn(qurel::runtime::QRuntime::Net, no_runtime_here());
  EXPECT_EQ(on_pool.wait(), true);
  EXPECT_EQ(std::async(std::launch::async, [] { return velko::rt::current(); }).get(), nullptr);
}

// Sets its flag when destroyed: shows that a task's frame was unwound.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { flag->store(true); }
};

asio::awaitable<void> park_for_an_hour(std::atomic<bool>* unwound, qurel::sync::Signal parked) {
  Unwound guard{unwound};
  parked.trigger();
  co_await sleep_for(1h);
}

TEST(Runtime, DestructionAbortsParkedTasksReportsThemToJoinersAndJoinsEveryThread) {
  auto other = multi("rt-other", 1);
  auto runtime = multi("rt-gone", 2);
  std::atomic<bool> unwound{false};
  qurel::sync::Signal started;
  auto parked = runtime->spawn(park_for_an_hour(&unwound, started));
  started.wait();
  EXPECT_EQ(threads_named("rt-gone-"), 2U);
  auto joiner = std::async(std::launch::async, [&parked] { return join_reason(parked.wait()); });
  runtime.reset();
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(joiner.get(), JoinError::Reason::aborted);
  // A joined thread may linger in /proc a moment after its join.
  EXPECT_TRUE(qurel::test_support::eventually([] { return threads_named("rt-gone-") == 0; }));
  EXPECT_EQ(other->block_on([]() -> asio::awaitable<int> {
    auto task = velko::rt::spawn(value_after(1ms, 7));
    co_return (co_await task.join()).value();
  }()),
            7);
}

TEST(Runtime, DestroyingACurrentThreadRuntimeEndsItsParkedTasks) {
  auto runtime = Runtime::current_thread("rt-local-gone");
  ASSERT_TRUE(runtime);
  std::atomic<bool> unwound{false};
  qurel::sync::Signal started;
  auto parked = (*runtime)->spawn(park_for_an_hour(&unwound, started));
  (*runtime)->block_on(started.wait_async());
  runtime->reset();
  EXPECT_TRUE(unwound.load());
  EXPECT_EQ(join_reason(parked.wait()), JoinError::Reason::aborted);
}

// A FIFO's blocking receive inside a current-thread runtime's body.
void receive_blocking_in_a_current_thread_body() {
  auto runtime = Runtime::current_thread("rt-death");
  auto [callback, fifo] = qurel::into_handler<int>(qurel::FifoChannel{4});
  (*runtime)->block_on([](qurel::FifoChannelHandler<int> fifo) -> asio::awaitable<void> {
    (void)fifo.recv_for(1ms);
    co_return;
  }(fifo));
}

// Parks again after its abort, as a task that swallows cancellation would.
asio::awaitable<void> ignore_the_abort(qurel::sync::Signal parked) {
  parked.trigger();
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(1h);
}

TEST(Runtime, ATaskThatOutlivesTheDrainIsFinishedAsAbortedSoNoJoinerWaitsForEver) {
  qurel::log::CaptureSink sink;
  auto runtime = multi("rt-stuck", 1);
  qurel::sync::Signal started;
  auto stuck = runtime->spawn(ignore_the_abort(started));
  auto done = runtime->spawn(value_after(0ms, 1));
  started.wait();
  EXPECT_EQ(done.wait(), 1);  // a finished task's handle outlives the runtime too
  runtime.reset();
  EXPECT_EQ(join_reason(stuck.wait()), JoinError::Reason::aborted);
  EXPECT_TRUE(sink.contains("Runtime rt-stuck: 1 tasks did not end within 2 s of their abort; finished as aborted"));
}

using RuntimeDeathTest = ::testing::Test;

TEST_F(RuntimeDeathTest, AFifoBlockingReceiveInACurrentThreadBodyStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(receive_blocking_in_a_current_thread_body(), std::string(qurel::runtime::kBlockOnCurrentThreadMessage));
}

TEST(PanicText, GivesWhatOrTheNonStringText) {
  EXPECT_EQ(velko::rt::panic_text(std::make_exception_ptr(std::runtime_error("x"))), "x");
  try {
    throw 7;
  } catch (...) {
    EXPECT_EQ(velko::rt::panic_text(std::current_exception()), "non-string panic payload");
  }
}

}  // namespace
}  // namespace runtime_test
