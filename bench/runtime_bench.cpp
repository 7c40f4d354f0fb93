// The cost of the runtime's building blocks: spawning a task and joining it from another
// thread, blocking on a pool from synchronous code, and an event hand-off between threads.
#include <qurel/runtime/runtime.hpp>
#include <qurel/sync/event.hpp>

#include <benchmark/benchmark.h>

#include <thread>

namespace {

namespace asio = qurel::asio;
namespace runtime = qurel::runtime;
using qurel::runtime::QRuntime;

asio::awaitable<int> answer() { co_return 42; }

void BM_SpawnAndWait(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime::spawn(QRuntime::Net, answer()).wait());
  }
}
BENCHMARK(BM_SpawnAndWait);

void BM_BlockInPlace(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime::block_in_place(QRuntime::Net, answer()));
  }
}
BENCHMARK(BM_BlockInPlace);

// One notify on this thread, one wait on the other, and back.
void BM_EventPingPong(benchmark::State& state) {
  auto [ping, ping_waiter] = qurel::sync::event::make();
  auto [pong, pong_waiter] = qurel::sync::event::make();
  std::thread echo([&, ping_waiter = ping_waiter, pong = pong] {
    while (ping_waiter.wait() && pong.notify()) {
    }
  });
  for (auto _ : state) {
    (void)ping.notify();
    (void)pong_waiter.wait();
  }
  { auto closing = std::move(ping); }  // closes the event: the echo thread's wait fails
  echo.join();
}
BENCHMARK(BM_EventPingPong);

}  // namespace
