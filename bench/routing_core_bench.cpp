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
//    find and copy of the same key;
//  - a DeclareSubscriber / UndeclareSubscriber pair through Face::send_declare (the test
//    strategy in every region of a peer), against inserting the same key expressions in a
//    KeBoxTree and erasing them (the tree dropped once it holds them all: it removes no node);
//  - how long send_close keeps routing stalled for a session face holding 10,000 subscribers
//    that another session was told of: the longest put another session made meanwhile, from a
//    thread of its own (a put waits while the close holds the tables write lock; on a loaded
//    machine the figure also holds the time that thread was not scheduled), and, apart, the
//    time from the call until the first withdrawal reaches the other session (delivered only
//    once the close lets the tables locks go); no anchor; target at most 20 ms.
// Allocations per call are reported as allocs_per_op.
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/gateway.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/test_support/allocation_counter.hpp>

#include "support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::net;

void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(qurel::test_support::allocation_count() - before), benchmark::Counter::kAvgIterations);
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
  const std::size_t before = qurel::test_support::allocation_count();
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
  const std::size_t before = qurel::test_support::allocation_count();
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
  const std::size_t before = qurel::test_support::allocation_count();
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
  const std::size_t before = qurel::test_support::allocation_count();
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

// Distinct concrete keys of 3 to 5 chunks.
std::vector<std::string> concrete_keys(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  std::unordered_map<std::string, bool> seen;
  while (keys.size() < n) {
    std::string key = random_expr(rng, false);
    if (seen.emplace(key, true).second) keys.push_back(std::move(key));
  }
  return keys;
}

using qurel::net::testing::declare_of;

// A session that takes every message and keeps none; once armed, it notes when the next
// declaration reaches it.
class Discard : public primitives::EPrimitives {
 public:
  using Clock = std::chrono::steady_clock;
  void arm() { first_declare_.reset(), armed_ = true; }
  std::optional<Clock::time_point> first_declare() const { return first_declare_; }

  bool send_interest(routing::RoutingContext<message::Interest>&) override { return true; }
  bool send_declare(routing::RoutingContext<message::Declare>&) override {
    if (armed_ && !first_declare_) first_declare_ = Clock::now();
    return true;
  }
  bool send_push(message::Push&, protocol::Reliability) override { return true; }
  bool send_request(message::Request&) override { return true; }
  bool send_response(message::Response&) override { return true; }
  bool send_response_final(message::ResponseFinal&) override { return true; }

 private:
  bool armed_ = false;
  std::optional<Clock::time_point> first_declare_;
};

std::shared_ptr<routing::Face> discarding_session(net::testing::TestNode& node) {
  return node.gateway().new_session(std::make_shared<Discard>());
}

std::unique_ptr<net::testing::TestNode> make_peer() {
  auto node = net::testing::TestNode::create("{mode: 'peer'}");
  if (!node) std::abort();
  return std::move(*node);
}

void declare_undeclare(benchmark::State& state) {
  auto node = make_peer();
  auto subscriber = discarding_session(*node);
  auto other = discarding_session(*node);
  const std::vector<std::string> keys = concrete_keys(256, 11);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto id = static_cast<message::EntityId>(i % keys.size());
    message::Declare declare = declare_of(message::DeclareSubscriber{
        id, message::WireExpr(message::kRootExprId, keys[id], message::Mapping::Sender)});
    subscriber->send_declare(declare);
    message::Declare undeclare = declare_of(message::UndeclareSubscriber{id, message::WireExpr::empty()});
    subscriber->send_declare(undeclare);
    ++i;
  }
}

void box_tree_insert_erase(benchmark::State& state) {
  const std::vector<std::string> keys = concrete_keys(256, 11);
  auto tree = std::make_unique<KeBoxTree<int>>();
  std::size_t i = 0;
  for (auto _ : state) {
    tree->insert(keyexpr::from_str_unchecked(keys[i % keys.size()]), 1);
    if (++i % keys.size() == 0) tree = std::make_unique<KeBoxTree<int>>();
  }
}

// Iteration time: the whole send_close (its delivery of the withdrawals included); the
// counters: stall_ms, the longest put of another session during the close (the data path
// waits while the close holds the tables write lock), puts, how many it made meanwhile, and
// first_withdrawal_ms, from the call until the first withdrawal reaches the other session.
void close_with_subscribers(benchmark::State& state) {
  const std::vector<std::string> keys = concrete_keys(10'000, 13);
  double stalled = 0;
  double first = 0;
  double puts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = make_peer();
    auto watcher = std::make_shared<Discard>();
    auto other = node->gateway().new_session(watcher);
    auto closing = discarding_session(*node);
    auto publisher = discarding_session(*node);
    message::Declare probe_sub = declare_of(message::DeclareSubscriber{
        1, message::WireExpr(message::kRootExprId, "probe/key", message::Mapping::Sender)});
    other->send_declare(probe_sub);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      message::Declare declare = declare_of(message::DeclareSubscriber{
          static_cast<message::EntityId>(i), message::WireExpr(message::kRootExprId, keys[i], message::Mapping::Sender)});
      closing->send_declare(declare);
    }
    std::atomic<int> phase{0};  // 0 wait, 1 put, 2 stop
    Discard::Clock::duration longest{};
    std::size_t made = 0;
    std::thread probe([&] {
      message::Push put(message::WireExpr(message::kRootExprId, "probe/key", message::Mapping::Sender),
                        message::QoSType::default_qos(), std::nullopt, message::NodeIdType{}, message::Put{});
      while (phase.load() == 0) {
      }
      while (phase.load() == 1) {
        const auto t0 = Discard::Clock::now();
        publisher->send_push(put, protocol::Reliability::Reliable);
        longest = std::max(longest, Discard::Clock::now() - t0);
        ++made;
      }
    });
    watcher->arm();
    state.ResumeTiming();
    const auto start = Discard::Clock::now();
    phase.store(1);
    closing->send_close();
    state.PauseTiming();
    phase.store(2);
    probe.join();
    if (!watcher->first_declare()) std::abort();
    first += std::chrono::duration<double, std::milli>(*watcher->first_declare() - start).count();
    stalled += std::chrono::duration<double, std::milli>(longest).count();
    puts += static_cast<double>(made);
    closing.reset();
    publisher.reset();
    other.reset();
    node.reset();
    state.ResumeTiming();
  }
  state.counters["stall_ms"] = benchmark::Counter(stalled, benchmark::Counter::kAvgIterations);
  state.counters["first_withdrawal_ms"] = benchmark::Counter(first, benchmark::Counter::kAvgIterations);
  state.counters["puts"] = benchmark::Counter(puts, benchmark::Counter::kAvgIterations);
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
  add("routing/declare+undeclare subscriber", declare_undeclare);
  add("routing/KeBoxTree insert+erase", box_tree_insert_erase);
  add("routing/send_close, 10,000 subscribers", close_with_subscribers)->Iterations(5)->Unit(benchmark::kMillisecond);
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
  compare("DeclareSubscriber+UndeclareSubscriber / KeBoxTree insert+erase (target <= 10)",
          "routing/declare+undeclare subscriber", "routing/KeBoxTree insert+erase", Compare::Cost);
  return true;
}();

}  // namespace
