// The watchdog threads' cost with 100,000 watched chunk headers: CPU time of the confirmator
// and of the validator per period (read from the kernel's per-thread accounting), whether
// "timer overrun" was logged, and the ratio to a baseline that does the same atomic work
// (one fetch_or or fetch_and per header) inline on the benchmark's thread.
#include <qurel/log/capture_sink.hpp>
#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/watchdog_confirmator.hpp>
#include <qurel/shm/watchdog_validator.hpp>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/task_cpu.hpp"

namespace {

using namespace std::chrono_literals;
using qurel::shm::AllocatedMetadataDescriptor;
using qurel::shm::ConfirmedDescriptor;
using qurel::shm::MetadataStorage;
using qurel::shm::WatchdogConfirmator;
using qurel::shm::WatchdogValidator;

constexpr std::size_t kWatched = 100000;
constexpr int kPeriodsMeasured = 20;

struct Headers {
  std::unique_ptr<MetadataStorage> storage;
  std::vector<AllocatedMetadataDescriptor> allocated;
};

Headers* g_headers = nullptr;

// Gives the headers back and releases their segments before the exit clean-up runs (a
// segment still held at exit stays on the host).
void release_headers() {
  delete g_headers;
  g_headers = nullptr;
}

// 100,000 allocated headers (four metadata segments, mlocked: run as root or with a
// memlock limit above 6 MiB).
Headers& headers() {
  static Headers* made = [] {
    auto* h = new Headers();
    g_headers = h;
    auto storage = MetadataStorage::create();
    if (!storage) {
      return h;
    }
    h->storage = std::move(*storage);
    h->allocated.reserve(kWatched);
    for (std::size_t i = 0; i < kWatched; ++i) {
      auto allocated = h->storage->allocate();
      if (!allocated) {
        break;
      }
      h->allocated.push_back(std::move(*allocated));
    }
    std::atexit(release_headers);  // after the exit clean-up's hook: runs before it
    return h;
  }();
  return *made;
}

double own_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The work of one period done inline: one atomic operation per header.
template <class Op>
double baseline_ns(Op op) {
  auto& h = headers();
  const auto start = own_cpu_ns();
  for (int round = 0; round < kPeriodsMeasured; ++round) {
    for (const auto& allocated : h.allocated) {
      op(allocated.descriptor());
    }
  }
  return (own_cpu_ns() - start) / kPeriodsMeasured;
}

std::size_t overruns(const qurel::log::CaptureSink& sink) {
  const auto lines = sink.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.text.find("timer overrun") != std::string::npos;
  }));
}

// Measures the thread `comm` over kPeriodsMeasured periods of `period`.
template <class Runs>
void measure(benchmark::State& state, const std::string& comm, std::chrono::milliseconds period, Runs runs,
             double baseline) {
  qurel::log::CaptureSink sink;
  for (auto _ : state) {
    const auto cpu_before = qurel::bench::task_cpu_ns(0, comm);
    const auto runs_before = runs();
    std::this_thread::sleep_for(period * kPeriodsMeasured);
    const auto ran = static_cast<double>(std::max<std::uint64_t>(runs() - runs_before, 1));
    const auto per_period = static_cast<double>(qurel::bench::task_cpu_ns(0, comm) - cpu_before) / ran;
    state.counters["cpu_us_per_period"] = per_period / 1e3;
    state.counters["baseline_us"] = baseline / 1e3;
    state.counters["ratio"] = per_period / baseline;
    state.counters["periods"] = ran;
  }
  state.counters["overruns"] = static_cast<double>(overruns(sink));
}

void BM_ConfirmatorPeriod(benchmark::State& state) {
  auto& h = headers();
  if (h.allocated.size() != kWatched) {
    state.SkipWithError("could not allocate 100,000 headers (memlock limit?)");
    return;
  }
  const std::chrono::milliseconds period(state.range(0));
  WatchdogConfirmator confirmator(period);
  std::vector<ConfirmedDescriptor> confirmed;
  confirmed.reserve(kWatched);
  for (const auto& allocated : h.allocated) {
    confirmed.push_back(confirmator.add(allocated.descriptor()));
  }
  const auto settled = confirmator.runs() + 2;  // every addition taken in
  while (confirmator.runs() < settled) {
    std::this_thread::sleep_for(1ms);
  }
  const auto baseline = baseline_ns([](const auto& d) { d.confirm_watchdog(); });
  measure(state, "Watchdog Confir", period, [&] { return confirmator.runs(); }, baseline);
}
BENCHMARK(BM_ConfirmatorPeriod)->Arg(50)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ValidatorPeriod(benchmark::State& state) {
  auto& h = headers();
  if (h.allocated.size() != kWatched) {
    state.SkipWithError("could not allocate 100,000 headers (memlock limit?)");
    return;
  }
  const std::chrono::milliseconds period(state.range(0));
  // A confirmator at half the period keeps every header valid, so the validator keeps all.
  WatchdogConfirmator confirmator(period / 2);
  std::vector<ConfirmedDescriptor> confirmed;
  confirmed.reserve(kWatched);
  for (const auto& allocated : h.allocated) {
    confirmed.push_back(confirmator.add(allocated.descriptor()));
  }
  WatchdogValidator validator(period);
  for (const auto& allocated : h.allocated) {
    validator.add(allocated.descriptor());
  }
  const auto settled = validator.validations() + 2;
  while (validator.validations() < settled) {
    std::this_thread::sleep_for(1ms);
  }
  const auto baseline = baseline_ns([](const auto& d) { benchmark::DoNotOptimize(d.validate_watchdog()); });
  measure(state, "Watchdog Valida", period, [&] { return validator.validations(); }, baseline);
  std::size_t invalidated = 0;
  for (const auto& allocated : h.allocated) {
    invalidated += allocated.descriptor().header().watchdog_invalidated.load() ? 1 : 0;
  }
  state.counters["invalidated"] = static_cast<double>(invalidated);
}
BENCHMARK(BM_ValidatorPeriod)->Arg(50)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
