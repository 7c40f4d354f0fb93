// The cost of a log call site whose level is filtered out (every hot path has some), and of
// making an error value.
#include <qurel/log/log.hpp>
#include <qurel/result/error.hpp>

#include <benchmark/benchmark.h>

namespace {

void BM_DisabledLogLine(benchmark::State& state) {
  qurel::log::set_filter("info");
  int value = 0;
  for (auto _ : state) {
    QLOG(trace, "qurel::bench", "value {}", value++);
  }
  benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_DisabledLogLine);

void BM_MakeQError(benchmark::State& state) {
  for (auto _ : state) {
    qurel::QError error("link closed");
    benchmark::DoNotOptimize(error);
  }
}
BENCHMARK(BM_MakeQError);

}  // namespace
