// The transmission pipeline on the hot path.
//  - Push throughput: 1, 4 and 8 producer threads push 64 B, 1 KiB and 1 MiB Pushes (1 MiB
//    ones are cut into fragments) into one queue of 16 batches of 64 KiB, while a consumer
//    thread gives every batch back at once. Items are messages, bytes their payload. "ratio"
//    is the pipeline's message rate over that of a plain queue (a mutex-guarded deque of
//    serialised messages, with the same producers and an equally eager consumer), measured in
//    the same run.
//  - Push-to-pull latency, batching on and off: one message in flight, taken by the waiting
//    pull on an io_context thread; p50 and p99 in nanoseconds, and "ratio" against the same
//    handoff through a mutex and condition variable.
//  - stage_pull with nothing pending, with its heap allocations per call (must be 0).
#include "support/transports.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/test_support/allocation_counter.hpp>
#include <qurel/transport/internal/common/pipeline/pipeline.hpp>
#include <qurel/transport_test/messages.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using qurel::bench::EagerConsumer;
using namespace qurel::transport;
using message::NetworkMessage;
using message::NetworkMessageRef;
using Clock = std::chrono::steady_clock;

constexpr BatchConfig kBatch{.mtu = 65535, .is_streamed = true, .is_compression = false};

NetworkMessage blocking_push(std::size_t size) {
  return transport_test::push(size, protocol::Reliability::Reliable,
                              message::QoSType(protocol::Priority::Data, protocol::CongestionControl::Block, false));
}

std::pair<TransmissionPipelineProducer, TransmissionPipelineConsumer> pipeline(bool batching) {
  TransmissionPipelineConf conf;
  conf.batch = kBatch;
  conf.queue_size.fill(16);
  conf.batching = batching;
  conf.wait_before_close = std::chrono::nanoseconds::max();
  static const std::vector<TransportPriorityTx> tx = {TransportPriorityTx::create(protocol::Bits::U32).value()};
  return TransmissionPipeline::make(conf, tx, false);
}

// The baseline: serialised messages through a mutex-guarded deque to an eager consumer.
// Returns messages per second for `threads` producers sending `per_thread` messages each.
double plain_queue_rate(const NetworkMessage& msg, int threads, int per_thread) {
  std::mutex mutex;
  std::deque<std::vector<std::uint8_t>> queue;
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::unique_lock lock(mutex);
      if (queue.empty()) {
        lock.unlock();
        std::this_thread::yield();
        continue;
      }
      auto taken = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      benchmark::DoNotOptimize(taken.data());
    }
  });
  const auto start = Clock::now();
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        std::vector<std::uint8_t> bytes;
        buffers::VecWriter w(bytes);
        (void)codec::write_network_message(w, NetworkMessageRef(msg));
        std::lock_guard lock(mutex);
        queue.push_back(std::move(bytes));
      }
    });
  }
  for (auto& p : producers) p.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  consumer.join();
  return threads * per_thread / seconds;
}

struct PushShared {
  explicit PushShared(NetworkMessage m) : msg(std::move(m)) {}
  std::optional<TransmissionPipelineProducer> producer;
  std::unique_ptr<EagerConsumer> consumer;
  NetworkMessage msg;
  double baseline = 0;
  Clock::time_point start;
  std::atomic<std::int64_t> refused{0};
};
PushShared* g_push = nullptr;

// Args: message size. Threads: producers.
void BM_Push(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int per_iteration = size >= (1 << 20) ? 1 : 64;
  if (state.thread_index() == 0) {
    g_push = new PushShared(blocking_push(size));
    auto [producer, consumer] = pipeline(true);
    g_push->producer.emplace(std::move(producer));
    g_push->consumer = std::make_unique<EagerConsumer>(std::move(consumer));
    g_push->baseline = plain_queue_rate(g_push->msg, state.threads(), size >= (1 << 20) ? 20 : 20000);
    g_push->start = Clock::now();
  }
  for (auto _ : state) {
    for (int i = 0; i < per_iteration; ++i) {
      if (!g_push->producer->push_network_message(NetworkMessageRef(g_push->msg)).value_or(false)) ++g_push->refused;
    }
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.SetBytesProcessed(state.iterations() * per_iteration * static_cast<std::int64_t>(size));
  if (state.thread_index() == 0) {
    // The loop ends at a barrier: every thread has pushed its last message.
    const double seconds = std::chrono::duration<double>(Clock::now() - g_push->start).count();
    const double rate = static_cast<double>(state.iterations()) * state.threads() * per_iteration / seconds;
    state.counters["ratio"] = rate / g_push->baseline;
    state.counters["refused"] = static_cast<double>(g_push->refused.load());
    g_push->consumer.reset();
    delete g_push;
    g_push = nullptr;
  }
}
BENCHMARK(BM_Push)->ArgName("bytes")->Arg(64)->Arg(1024)->Arg(1 << 20)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The same handoff, one message at a time, through a mutex and a condition variable.
std::vector<double> condvar_latencies(int samples) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Clock::time_point> sent;
  std::vector<double> out;
  std::thread consumer([&] {
    for (int i = 0; i < samples; ++i) {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return sent.has_value(); });
      out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - *sent).count());
      sent.reset();
      cv.notify_all();
    }
  });
  for (int i = 0; i < samples; ++i) {
    std::unique_lock lock(mutex);
    sent = Clock::now();
    cv.notify_all();
    cv.wait(lock, [&] { return !sent.has_value(); });
  }
  consumer.join();
  return out;
}

// Arg: batching (0/1).
void BM_PushToPullLatency(benchmark::State& state) {
  auto [producer, consumer] = pipeline(state.range(0) != 0);
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  const NetworkMessage msg = blocking_push(64);
  std::vector<double> latencies;
  for (auto _ : state) {
    std::promise<Clock::time_point> taken;
    auto when = taken.get_future();
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto got = co_await consumer.pull();
          taken.set_value(Clock::now());
          if (got) consumer.refill(std::move(got->batch), got->priority);
        },
        [](std::exception_ptr) {});
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // the pull is waiting
    const auto sent = Clock::now();
    (void)producer.push_network_message(NetworkMessageRef(msg));
    latencies.push_back(std::chrono::duration<double, std::nano>(when.get() - sent).count());
  }
  guard.reset();
  runner.join();
  auto baseline = condvar_latencies(2000);
  const double p50 = percentile(latencies, 0.5);
  state.counters["p50_ns"] = p50;
  state.counters["p99_ns"] = percentile(latencies, 0.99);
  state.counters["condvar_p50_ns"] = percentile(baseline, 0.5);
  state.counters["ratio"] = p50 / percentile(baseline, 0.5);
}
BENCHMARK(BM_PushToPullLatency)->ArgName("batching")->Arg(1)->Arg(0)->Iterations(2000)->UseRealTime();

void BM_StagePullNothingPending(benchmark::State& state) {
  auto [producer, consumer] = pipeline(true);
  const std::size_t before = test_support::allocation_count();
  for (auto _ : state) {
    auto pulled = consumer.stage_pull();
    benchmark::DoNotOptimize(pulled);
  }
  const std::size_t allocations = test_support::allocation_count() - before;
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (allocations != 0) state.SkipWithError("stage_pull allocated with nothing pending");
}
BENCHMARK(BM_StagePullNothingPending);

}  // namespace
