// Key-expression matching on the hot paths: intersection and inclusion of typical pairs,
// inclusion of long expressions (16 to 256 chunks, against intersection of the same pairs as
// the baseline: both are O(n·m)), the tree intersection walk over 1,000 rules, and validation
// of a 64-byte key. Each benchmark also reports the heap allocations it made per operation
// (counted by the replaced operator new): matching must show 0.
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/test_support/allocation_counter.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
      static_cast<double>(qurel::test_support::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

void BM_Intersects(benchmark::State& state) {
  const auto& pairs = typical_pairs();
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(a.intersects(b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
  report_allocations(state, before);
}
BENCHMARK(BM_Intersects);

void BM_Includes(benchmark::State& state) {
  const auto& pairs = typical_pairs();
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(a.includes(b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
  report_allocations(state, before);
}
BENCHMARK(BM_Includes);

std::string join(const std::vector<std::string>& chunks) {
  std::string text;
  for (const auto& c : chunks) text += (text.empty() ? "" : "/") + c;
  return text;
}

// Long pairs of `n` chunks each: a run that nearly matches everywhere (the most work for the
// search of a run between "**"), many "**" on both sides, and a long rule over a long key.
std::vector<std::pair<std::string, std::string>> long_pairs(std::size_t n) {
  std::vector<std::string> near_a(n / 2, "a");
  near_a.back() = "b";
  std::vector<std::string> near_b(n, "a");
  near_b.back() = "b";
  std::vector<std::string> rule;
  std::vector<std::string> key;
  std::vector<std::string> stars_a;
  std::vector<std::string> stars_b;
  for (std::size_t i = 0; i < n / 2; ++i) {
    stars_a.insert(stars_a.end(), {"s" + std::to_string(i % 7) + "$*", i % 3 == 0 ? "*" : "**"});
    stars_b.insert(stars_b.end(), {"**", "s" + std::to_string(i % 7) + "x"});
    rule.push_back(i % 4 == 0 ? "**" : "r$*" + std::to_string(i % 10));
    key.insert(key.end(), {"k", "r" + std::to_string(i) + std::to_string(i % 10)});
  }
  return {{"**/" + join(near_a) + "/**", join(near_b)},
          {qurel::canonicalize(join(stars_a)), qurel::canonicalize(join(stars_b))},
          {qurel::canonicalize("**/" + join(rule)), join(key)}};
}

// One call of `op` on every pair, timed over `rounds` rounds.
template <class Op>
double seconds_for(const std::vector<std::pair<keyexpr, keyexpr>>& pairs, std::int64_t rounds, Op op) {
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t r = 0; r < rounds; ++r) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(op(a, b));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_IncludesLong(benchmark::State& state) {
  const auto texts = long_pairs(static_cast<std::size_t>(state.range(0)));
  std::vector<std::pair<keyexpr, keyexpr>> pairs;
  for (const auto& [a, b] : texts) pairs.emplace_back(ke(a), ke(b));
  auto includes = [](keyexpr a, keyexpr b) { return a.includes(b); };
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(includes(a, b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
  report_allocations(state, before);
  // Baseline in the same run: intersection of the same pairs.
  const std::int64_t rounds = std::max<std::int64_t>(state.iterations(), 10);
  const double baseline = seconds_for(pairs, rounds, [](keyexpr a, keyexpr b) { return a.intersects(b); });
  state.counters["vs_intersects"] = seconds_for(pairs, rounds, includes) / baseline;
}
BENCHMARK(BM_IncludesLong)->Arg(16)->Arg(64)->Arg(256);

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
  const std::size_t before = qurel::test_support::allocation_count();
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
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) benchmark::DoNotOptimize(keyexpr::try_from(text).has_value());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.counters["key_bytes"] = static_cast<double>(text.size());
  report_allocations(state, before);
}
BENCHMARK(BM_Validate64ByteKey);

}  // namespace
