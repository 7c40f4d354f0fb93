// The routing core's lookups, each against the plain structure a hand-written router would use
// instead, measured in the same run:
//  - get_matches of a key not yet registered, on trees of 1,000 and 10,000 registered
//    expressions (10 % with wildcards), against a brute-force intersects scan over the same
//    expressions (what a registration costs without the tree); the keys are concrete, and, as
//    a series of its own, hold a wildcard chunk;
//  - get_best_key of a 5-chunk key whose resource carries the face's id, against a
//    std::unordered_map<std::string, std::uint16_t> find of the same key text;
//  - a route-cache hit (Routes read for the current version and node id through its
//    writer-preferring lock, one reference-count increment), against a
//    std::shared_mutex-guarded std::unordered_map<std::string, std::shared_ptr<const Route>>
//    find and copy of the same key.
// Allocations per call are reported as allocs_per_op.
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/test_node.hpp>

#include "allocation_counter.hpp"
#include "support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::net;

void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(qurel::testing::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

std::unique_ptr<net::testing::TestNode> make_node() {
  auto node = net::testing::TestNode::create("{mode: 'router'}");
  if (!node) std::abort();
  return std::move(*node);
}

// Expressions of 3 to 5 chunks over a vocabulary of robots, sensors and streams; one in ten has
// a wildcard chunk.
std::string random_expr(std::mt19937& rng, bool may_be_wild = true) {
  static const char* const kChunks[] = {"fleet", "robot", "camera", "lidar", "imu", "status", "front",
                                        "rear",  "raw",   "h264",   "cmd",   "telemetry"};
  const bool wild = may_be_wild && rng() % 10 == 0;
  const int n = 3 + static_cast<int>(rng() % 3);
  const int wild_at = static_cast<int>(rng() % static_cast<unsigned>(n));
  std::string expr;
  for (int i = 0; i < n; ++i) {
    if (i > 0) expr += '/';
    if (wild && i == wild_at) {
      expr += (rng() % 2) ? "*" : "**";
    } else {
      expr += kChunks[rng() % std::size(kChunks)];
      expr += std::to_string(rng() % 8);
    }
  }
  return expr;
}

struct Tree {
  std::unique_ptr<net::testing::TestNode> node = make_node();
  std::vector<std::string> registered;
  // The keys of new registrations: concrete keys (a new subscriber on one stream), and keys
  // with a wildcard chunk (a subscriber to a family of streams).
  std::vector<std::string> keys;
  std::vector<std::string> wild_keys;

  explicit Tree(std::size_t size) {
    std::mt19937 rng(static_cast<unsigned>(size));
    while (registered.size() < size) {
      std::string expr = random_expr(rng);
      if (check_keyexpr(expr)) continue;
      net::testing::register_resource(*node->tables(), expr);
      registered.push_back(std::move(expr));
    }
    while (keys.size() < 64) keys.push_back(random_expr(rng, false));
    while (wild_keys.size() < 64) {
      std::string key = random_expr(rng);
      if (!check_keyexpr(key) && keyexpr::from_str_unchecked(key).is_wild_impl()) wild_keys.push_back(std::move(key));
    }
  }
};

Tree& tree_of(std::size_t size) {
  static Tree small(1'000);
  static Tree large(10'000);
  return size == 1'000 ? small : large;
}

void get_matches(benchmark::State& state, std::size_t size, bool wild) {
  Tree& tree = tree_of(size);
  const std::vector<std::string>& keys = wild ? tree.wild_keys : tree.keys;
  auto tables = tree.node->tables()->tables.read();
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::string& key = keys[i++ % keys.size()];
    auto matches = routing::Resource::get_matches(tables->data, keyexpr::from_str_unchecked(key));
    found += matches.size();
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

void brute_force_matches(benchmark::State& state, std::size_t size, bool wild) {
  Tree& tree = tree_of(size);
  const std::vector<std::string>& keys = wild ? tree.wild_keys : tree.keys;
  std::vector<keyexpr> exprs;
  for (const std::string& e : tree.registered) exprs.push_back(keyexpr::from_str_unchecked(e));
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const keyexpr key = keyexpr::from_str_unchecked(keys[i++ % keys.size()]);
    std::vector<const keyexpr*> matches;
    for (const keyexpr& e : exprs) {
      if (e.intersects(key)) matches.push_back(&e);
    }
    found += matches.size();
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}

constexpr const char* kFiveChunks = "fleet3/robot1/camera4/front2/h2640";

void best_key(benchmark::State& state) {
  auto node = make_node();
  auto session = node->session();
  std::shared_ptr<routing::FaceState> north;
  {
    auto res = net::testing::register_resource(*node->tables(), kFiveChunks);
    auto tables = node->tables()->tables.write();
    // Face ids are small and dense in a node: the face contexts stay a plain vector.
    north = routing::FaceStateBuilder(tables->data.face_counter++, tables->data.qid, routing::Region::north(), protocol::Bound::North,
                                      session.primitives, routing::HatFaces{})
                .build();
    auto ctx = std::make_shared<routing::FaceContext>(north);
    ctx->local_expr_id = 7;
    res->face_ctxs.insert(north->id, ctx);
  }
  auto tables = node->tables()->tables.read();
  const std::string key = kFiveChunks;
  const std::size_t before = qurel::testing::allocation_count();
  for (auto _ : state) {
    auto wire = routing::Resource::get_best_key(tables->data.root_res, key, north->id);
    benchmark::DoNotOptimize(wire.scope());
  }
  report_allocations(state, before);
}

void map_find(benchmark::State& state) {
  std::unordered_map<std::string, std::uint16_t> ids;
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) ids.emplace(random_expr(rng), static_cast<std::uint16_t>(i));
  ids.emplace(kFiveChunks, 7);
  const std::string key = kFiveChunks;
  const std::size_t before = qurel::testing::allocation_count();
  for (auto _ : state) {
    auto it = ids.find(key);
    benchmark::DoNotOptimize(it->second);
  }
  report_allocations(state, before);
}

void route_cache_hit(benchmark::State& state) {
  routing::RoutesLock<routing::DataRoute> cache;
  const auto route = std::make_shared<const routing::DataRoute>(routing::DataRoute(4));
  const routing::Region region = routing::Region::south(0, protocol::WhatAmI::Peer);
  cache.write()->set_route(3, region, 0, route);
  const std::size_t before = qurel::testing::allocation_count();
  for (auto _ : state) {
    auto hit = cache.read()->get_route(3, region, 0);
    benchmark::DoNotOptimize(hit.get());
  }
  report_allocations(state, before);
}

void shared_mutex_map_hit(benchmark::State& state) {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const routing::DataRoute>> routes;
  std::mt19937 rng(9);
  for (int i = 0; i < 1000; ++i) routes.emplace(random_expr(rng), std::make_shared<const routing::DataRoute>());
  routes.emplace(kFiveChunks, std::make_shared<const routing::DataRoute>(routing::DataRoute(4)));
  const std::string key = kFiveChunks;
  const std::size_t before = qurel::testing::allocation_count();
  for (auto _ : state) {
    std::shared_ptr<const routing::DataRoute> hit;
    {
      std::shared_lock lock(mutex);
      hit = routes.find(key)->second;
    }
    benchmark::DoNotOptimize(hit.get());
  }
  report_allocations(state, before);
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("routing/get_matches 1k", [](benchmark::State& s) { get_matches(s, 1'000, false); });
  add("routing/brute-force scan 1k", [](benchmark::State& s) { brute_force_matches(s, 1'000, false); });
  add("routing/get_matches 10k", [](benchmark::State& s) { get_matches(s, 10'000, false); });
  add("routing/brute-force scan 10k", [](benchmark::State& s) { brute_force_matches(s, 10'000, false); });
  add("routing/get_matches 10k, wild key", [](benchmark::State& s) { get_matches(s, 10'000, true); });
  add("routing/brute-force scan 10k, wild key", [](benchmark::State& s) { brute_force_matches(s, 10'000, true); });
  add("routing/get_best_key 5 chunks", best_key);
  add("routing/unordered_map find", map_find);
  add("routing/route cache hit", route_cache_hit);
  add("routing/shared_mutex map hit", shared_mutex_map_hit);
  compare("get_matches on 1,000 resources / brute-force scan (target >= 20)", "routing/get_matches 1k",
          "routing/brute-force scan 1k", Compare::Rate);
  compare("get_matches on 10,000 resources / brute-force scan (target >= 100)", "routing/get_matches 10k",
          "routing/brute-force scan 10k", Compare::Rate);
  compare("get_matches of a wildcard key on 10,000 resources / brute-force scan (no target)",
          "routing/get_matches 10k, wild key", "routing/brute-force scan 10k, wild key", Compare::Rate);
  compare("get_best_key 5 chunks / unordered_map find (target <= 3)", "routing/get_best_key 5 chunks",
          "routing/unordered_map find", Compare::Cost);
  compare("route cache hit / shared_mutex map find and copy (target <= 1.5)", "routing/route cache hit",
          "routing/shared_mutex map hit", Compare::Cost);
  return true;
}();

}  // namespace
