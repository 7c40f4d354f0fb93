// Key-expression matching on the hot paths: intersection and inclusion of typical pairs, the
// tree intersection walk over 1,000 rules, and validation of a 64-byte key. Each benchmark
// also reports the heap allocations it made per operation (counted by the replaced operator new):
// matching must show 0.
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <benchmark/benchmark.h>

#include "allocation_counter.hpp"

#include <string>
#include <utility>
#include <vector>

namespace {

using qurel::keyexpr;

keyexpr ke(std::string_view text) { return *keyexpr::try_from(text); }

const std::vector<std::pair<keyexpr, keyexpr>>& typical_pairs() {
  static const std::vector<std::pair<keyexpr, keyexpr>> pairs = {
      {ke("robot/r1/camera/front"), ke("robot/r1/camera/front")},
      {ke("robot/*/camera/front"), ke("robot/r1/camera/front")},
      {ke("robot/**"), ke("robot/r1/telemetry/imu")},
      {ke("robot/r1/**/imu"), ke("robot/r1/telemetry/imu")},
      {ke("robot/r$*/camera/*"), ke("robot/r12/camera/rear")},
      {ke("fleet/**/status"), ke("fleet/*/robots/**")},
      {ke("robot/r1/camera/front"), ke("robot/r2/camera/front")},
      {ke("@/a1b2c3/router/**"), ke("@/*/router/plugins/status")},
  };
  return pairs;
}

void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(qurel::testing::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

void BM_Intersects(benchmark::State& state) {
  const auto& pairs = typical_pairs();
  const std::size_t before = qurel::testing::allocation_count();
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(a.intersects(b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
  report_allocations(state, before);
}
BENCHMARK(BM_Intersects);

void BM_Includes(benchmark::State& state) {
  const auto& pairs = typical_pairs();
  const std::size_t before = qurel::testing::allocation_count();
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(a.includes(b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
  report_allocations(state, before);
}
BENCHMARK(BM_Includes);

void BM_TreeIntersectionWalk1000Rules(benchmark::State& state) {
  qurel::KeBoxTree<int> tree;
  std::vector<std::string> keys;
  for (int r = 0; r < 1000; ++r) {
    switch (r % 4) {
      case 0: keys.push_back("robot/r" + std::to_string(r) + "/camera/front"); break;
      case 1: keys.push_back("robot/r" + std::to_string(r) + "/telemetry/**"); break;
      case 2: keys.push_back("fleet/f" + std::to_string(r % 50) + "/*/status" + std::to_string(r)); break;
      default: keys.push_back("site/s" + std::to_string(r % 10) + "/r$*/log" + std::to_string(r)); break;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) tree.insert(ke(keys[i]), static_cast<int>(i));
  const keyexpr query = ke("robot/r501/telemetry/imu");
  const std::size_t before = qurel::testing::allocation_count();
  std::size_t found = 0;
  for (auto _ : state) {
    tree.visit_intersecting(query, [&](const qurel::KeyExprTreeNode<int>&) { ++found; });
  }
  benchmark::DoNotOptimize(found);
  report_allocations(state, before);
}
BENCHMARK(BM_TreeIntersectionWalk1000Rules);

void BM_Validate64ByteKey(benchmark::State& state) {
  const std::string text = "robot/r0001/sensors/camera/front/h264/stream/chunk$*/frame/00042";
  const std::size_t before = qurel::testing::allocation_count();
  for (auto _ : state) benchmark::DoNotOptimize(keyexpr::try_from(text).has_value());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["key_bytes"] = static_cast<double>(text.size());
  report_allocations(state, before);
}
BENCHMARK(BM_Validate64ByteKey);

}  // namespace
