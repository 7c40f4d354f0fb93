// The routing core's hot paths, each against the plain structure a hand-written router would
// use instead, measured in the same run:
//  - a put entering a session face and routed by route_data on the cache-hit path to 1 and to
//    8 counting session primitives (no I/O), against a std::shared_mutex-guarded
//    std::unordered_map<std::string, std::shared_ptr<const std::vector<Dest>>> find of the
//    put's key text plus one call per destination of the same counting primitive; the put
//    names its key by a declared id (no suffix) or in full;
//  - the cache-miss path: the routes are invalidated before each put (test strategy), reported
//    as time per put;
//  - a query with its reply and final reply through one node between two counting sessions,
//    against two cache-hit put routings (there and back); its timeout is a deadline in the
//    destination face's queue, served by one timer task per face.
//  - on a router node with the real strategies, holding N = 1, 100 and 10,000 subscriptions
//    (one key each, declared by N counting session faces), a put by declared id that matches
//    one of them, on the cache-hit path (a steady stream on one key) and on the cache-miss path
//    (every region's routes invalidated before each put, the invalidation included), against
//    the map holding N keys, one find and one call; then a put that matches all N (fan-out 1,
//    100, 10,000: N faces subscribed to one key), per put against the map find and N calls,
//    and per destination against the fan-out of 1 (target at 100: at most 2x).
// Allocations per put are reported as allocs_per_op.
#include <qurel/message/push.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/test_support/allocation_counter.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/ratio.hpp"

namespace {

using namespace qurel;
using namespace qurel::net;

void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(qurel::test_support::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

// A session's outgoing primitives that only count what they are given.
class Counting : public primitives::EPrimitives {
 public:
  bool send_interest(routing::RoutingContext<message::Interest>&) override { return true; }
  bool send_declare(routing::RoutingContext<message::Declare>&) override { return true; }
  bool send_push(message::Push& msg, protocol::Reliability) override {
    benchmark::DoNotOptimize(msg);
    ++pushes;
    return true;
  }
  bool send_push_shared(const message::Push& msg, protocol::Reliability) override {
    benchmark::DoNotOptimize(msg);
    ++pushes;
    return true;
  }
  bool send_request(message::Request&) override { return true; }
  bool send_response(message::Response&) override { return true; }
  bool send_response_final(message::ResponseFinal&) override { return true; }

  std::uint64_t pushes = 0;
};

// Short enough for the string's inline storage: the suffix copied toward a session, the full
// key, then allocates nothing.
constexpr const char* kKey = "robot7/camera";

using qurel::net::testing::declare_of;

message::Push put_on(message::WireExpr wire) {
  message::Put put;
  const std::vector<std::uint8_t> bytes(64, 0x5A);
  put.payload = buffers::QBuf::copy_of(bytes);
  return message::Push(std::move(wire), message::QoSType::default_qos(), std::nullopt, message::NodeIdType{},
                       std::move(put));
}

// A node whose `subscribers` session faces subscribe to kKey, and a publishing session that
// declared the key as id 1.
struct Fanout {
  explicit Fanout(int subscribers) {
    auto made = net::testing::TestNode::create("{mode: 'router', id: 'a1'}");
    if (!made) std::abort();
    node = std::move(*made);
    publisher = node->gateway().new_session(std::make_shared<Counting>());
    message::Declare id = declare_of(message::DeclareKeyExpr{1, message::WireExpr::from_key(kKey)});
    publisher->send_declare(id);
    for (int i = 0; i < subscribers; ++i) {
      auto counting = std::make_shared<Counting>();
      auto face = node->gateway().new_session(counting);
      message::Declare sub = declare_of(message::DeclareSubscriber{1, message::WireExpr::from_key(kKey)});
      face->send_declare(sub);
      sinks.push_back(std::move(counting));
      faces.push_back(std::move(face));
    }
  }
  ~Fanout() {
    faces.clear();
    publisher.reset();
    node.reset();
  }

  std::unique_ptr<net::testing::TestNode> node;
  std::shared_ptr<routing::Face> publisher;
  std::vector<std::shared_ptr<Counting>> sinks;
  std::vector<std::shared_ptr<routing::Face>> faces;
};

void route_put(benchmark::State& state, int subscribers, bool by_id) {
  // Made and ended within the run: a node torn down at exit would outlive the runtime.
  Fanout f(subscribers);
  const message::Push sent =
      put_on(by_id ? message::WireExpr(1, std::string(), message::Mapping::Sender) : message::WireExpr::from_key(kKey));
  message::Push warm = sent;
  f.publisher->send_push(warm, protocol::Reliability::Reliable);
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    message::Push msg = sent;
    f.publisher->send_push(msg, protocol::Reliability::Reliable);
  }
  report_allocations(state, before);
  if (f.sinks.front()->pushes == 0) state.SkipWithError("the subscribers received nothing");
}

void route_put_miss(benchmark::State& state) {
  Fanout f(1);
  const message::Push sent = put_on(message::WireExpr(1, std::string(), message::Mapping::Sender));
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    {
      auto tables = f.node->tables()->tables.write();
      tables->hats[routing::Region::local()]->disable_all_routes(tables->data);
    }
    message::Push msg = sent;
    f.publisher->send_push(msg, protocol::Reliability::Reliable);
  }
  report_allocations(state, before);
}

// The anchor: a shared_mutex-guarded map from key text to destinations, then one call per
// destination of the same counting primitive.
struct Dest {
  std::shared_ptr<primitives::EPrimitives> primitives;
};

// Finds by the key's text without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// `keys` keys besides kKey, all toward the same `subscribers` destinations.
void anchor_put(benchmark::State& state, int subscribers, int keys = 1000) {
  std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<Dest>>, TextHash, std::equal_to<>> routes;
  auto dests = std::make_shared<std::vector<Dest>>();
  for (int i = 0; i < subscribers; ++i) dests->push_back(Dest{std::make_shared<Counting>()});
  routes.emplace(kKey, dests);
  for (int i = 0; i < keys; ++i) routes.emplace(std::string(kKey) + std::to_string(i), dests);
  const message::Push sent = put_on(message::WireExpr::from_key(kKey));
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    message::Push msg = sent;
    std::shared_ptr<const std::vector<Dest>> found;
    {
      std::shared_lock lock(mutex);
      auto it = routes.find(msg.wire_expr.suffix());
      if (it != routes.end()) found = it->second;
    }
    for (const Dest& d : *found) d.primitives->send_push(msg, protocol::Reliability::Reliable);
  }
  report_allocations(state, before);
}

// ---- A router node with the real strategies ----

// A router node whose `faces` counting session faces each subscribe to one key: "s/<i>" each
// (`same_key` false: N subscriptions, a put matches one) or all "f/x" (a put matches all), and
// a publishing session that declared the matched key as id 1.
struct RealRouter {
  RealRouter(int faces, bool same_key) {
    net::testing::TestNode::Options options;
    options.hat_factory = routing::hat::default_hat_factory();
    auto made = net::testing::TestNode::create("{mode: 'router', id: 'a1'}", options);
    if (!made) std::abort();
    node = std::move(*made);
    const std::string matched = same_key ? "f/x" : "s/0";
    publisher = node->gateway().new_session(std::make_shared<Counting>());
    message::Declare id = declare_of(message::DeclareKeyExpr{1, message::WireExpr::from_key(matched)});
    publisher->send_declare(id);
    for (int i = 0; i < faces; ++i) {
      auto counting = std::make_shared<Counting>();
      auto face = node->gateway().new_session(counting);
      const std::string key = same_key ? matched : "s/" + std::to_string(i);
      message::Declare sub = declare_of(message::DeclareSubscriber{1, message::WireExpr::from_key(key)});
      face->send_declare(sub);
      sinks.push_back(std::move(counting));
      faces_.push_back(std::move(face));
    }
    net::testing::TestNode::settle();
  }
  ~RealRouter() {
    faces_.clear();
    publisher.reset();
    node.reset();
  }

  std::uint64_t delivered() const {
    std::uint64_t n = 0;
    for (const auto& sink : sinks) n += sink->pushes;
    return n;
  }

  // Every region's cached routes dropped: the next put computes its route afresh.
  void invalidate() {
    auto tables = node->tables()->tables.write();
    for (std::size_t slot = 0; slot < tables->hats.slot_count(); ++slot) {
      if (auto* hat = tables->hats.get_slot(slot)) (*hat)->disable_all_routes(tables->data);
    }
  }

  std::unique_ptr<net::testing::TestNode> node;
  std::shared_ptr<routing::Face> publisher;
  std::vector<std::shared_ptr<Counting>> sinks;

 private:
  std::vector<std::shared_ptr<routing::Face>> faces_;
};

// The routers, kept from their first use to the end of the program: declaring the subscribers
// of 10,000 faces takes seconds, and the benchmark library calls a body several times per
// repetition.
std::map<std::pair<int, bool>, std::unique_ptr<RealRouter>>& routers() {
  static std::map<std::pair<int, bool>, std::unique_ptr<RealRouter>> all;
  return all;
}

RealRouter& router_of(int faces, bool same_key) {
  auto& slot = routers()[{faces, same_key}];
  if (!slot) {
    slot = std::make_unique<RealRouter>(faces, same_key);
    // Registered after the node's runtime came up, so it runs before that runtime ends.
    static const bool ended_at_exit = [] { return std::atexit([] { routers().clear(); }) == 0; }();
    (void)ended_at_exit;
  }
  return *slot;
}

enum class Path { Hit, Miss };

// One put by declared id per iteration; every put must reach `expected` destinations.
void real_put(benchmark::State& state, int faces, bool same_key, Path path) {
  RealRouter& r = router_of(faces, same_key);
  const std::uint64_t expected = same_key ? static_cast<std::uint64_t>(faces) : 1;
  const message::Push sent = put_on(message::WireExpr(1, std::string(), message::Mapping::Sender));
  const std::uint64_t start = r.delivered();
  message::Push warm = sent;
  r.publisher->send_push(warm, protocol::Reliability::Reliable);
  if (r.delivered() - start != expected) {
    state.SkipWithError("the warm-up put did not reach its subscribers");
    return;
  }
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    if (path == Path::Miss) r.invalidate();
    message::Push msg = sent;
    r.publisher->send_push(msg, protocol::Reliability::Reliable);
  }
  report_allocations(state, before);
  state.counters["destinations"] = static_cast<double>(expected);
  if (r.delivered() - start != expected * (state.iterations() + 1)) state.SkipWithError("a put missed a subscriber");
}

// A queryable session's primitives: answer every request at once, on the caller's thread,
// with one reply and the final reply, through the queryable's own face.
class Answering : public Counting {
 public:
  bool send_request(message::Request& msg) override {
    message::Response reply{.rid = msg.id,
                            .wire_expr = message::WireExpr::from_key(kKey),
                            .payload = message::Reply{},
                            .ext_qos = msg.ext_qos,
                            .ext_tstamp = std::nullopt,
                            .ext_respid = std::nullopt};
    face->send_response(reply);
    message::ResponseFinal final_reply{.rid = msg.id, .ext_qos = msg.ext_qos, .ext_tstamp = std::nullopt};
    face->send_response_final(final_reply);
    return true;
  }
  std::shared_ptr<routing::Face> face;
};

// Counts the querier's replies and final replies.
class Querier : public Counting {
 public:
  bool send_response(message::Response&) override {
    ++replies;
    return true;
  }
  bool send_response_final(message::ResponseFinal&) override {
    ++finals;
    return true;
  }
  std::uint64_t replies = 0;
  std::uint64_t finals = 0;
};

void query_round_trip(benchmark::State& state) {
  auto made = net::testing::TestNode::create("{mode: 'router', id: 'a1'}");
  if (!made) std::abort();
  auto node = std::move(*made);
  auto querier = std::make_shared<Querier>();
  auto querier_face = node->gateway().new_session(querier);
  auto answering = std::make_shared<Answering>();
  answering->face = node->gateway().new_session(answering);
  message::Declare qabl = declare_of(message::DeclareQueryable{1, message::WireExpr::from_key(kKey), {true, 0}});
  answering->face->send_declare(qabl);
  const message::Request sent{.id = 1,
                              .wire_expr = message::WireExpr::from_key(kKey),
                              .ext_qos = message::QoSType::default_qos(),
                              .ext_tstamp = std::nullopt,
                              .ext_nodeid = {},
                              .ext_target = message::QueryTarget::BestMatching,
                              .ext_budget = std::nullopt,
                              .ext_timeout = std::nullopt,
                              .payload = {}};
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    message::Request msg = sent;
    querier_face->send_request(msg);
  }
  report_allocations(state, before);
  if (querier->finals != querier->replies) state.SkipWithError("a query ended without its final reply");
  answering->face->state->task_controller->terminate_all(std::chrono::seconds(10));
  answering->face.reset();
}

void two_puts(benchmark::State& state) {
  Fanout f(1);
  const message::Push sent = put_on(message::WireExpr(1, std::string(), message::Mapping::Sender));
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    message::Push there = sent;
    f.publisher->send_push(there, protocol::Reliability::Reliable);
    message::Push back = sent;
    f.publisher->send_push(back, protocol::Reliability::Reliable);
  }
  report_allocations(state, before);
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("routing/put to 1, declared id", [](benchmark::State& s) { route_put(s, 1, true); });
  add("routing/put to 1, full key", [](benchmark::State& s) { route_put(s, 1, false); });
  add("routing/put to 8, declared id", [](benchmark::State& s) { route_put(s, 8, true); });
  add("routing/put to 1, cache miss", route_put_miss);
  add("anchor/map find and 1 call", [](benchmark::State& s) { anchor_put(s, 1); });
  add("anchor/map find and 8 calls", [](benchmark::State& s) { anchor_put(s, 8); });
  add("routing/query round trip", query_round_trip);
  add("anchor/two cache-hit puts", two_puts);
  for (const int n : {1, 100, 10000}) {
    const std::string subs = std::to_string(n);
    const std::string hit = "router/put, 1 of " + subs + " subscriptions, cache hit";
    const std::string miss = "router/put, 1 of " + subs + " subscriptions, cache miss";
    const std::string map = "anchor/map of " + subs + " keys, find and 1 call";
    add(hit, [n](benchmark::State& s) { real_put(s, n, false, Path::Hit); });
    add(miss, [n](benchmark::State& s) { real_put(s, n, false, Path::Miss); });
    add(map, [n](benchmark::State& s) { anchor_put(s, 1, n); });
    compare("hit, " + subs + " subscriptions / map of " + subs + " keys (target <= 3)", hit, map, Compare::Cost);
    compare("miss, " + subs + " subscriptions / map of " + subs + " keys (no target)", miss, map, Compare::Cost);
  }
  // Fan-out 1 is the single subscription's cache-hit put above.
  const std::string single = "router/put, 1 of 1 subscriptions, cache hit";
  for (const int n : {100, 10000}) {
    const std::string fan = "router/put, fan-out " + std::to_string(n);
    const std::string calls = "anchor/map find and " + std::to_string(n) + " calls";
    add(fan, [n](benchmark::State& s) { real_put(s, n, true, Path::Hit); });
    add(calls, [n](benchmark::State& s) { anchor_put(s, n); });
    compare("fan-out " + std::to_string(n) + " / map find and " + std::to_string(n) + " calls (no target)", fan, calls,
            Compare::Cost);
    compare("fan-out " + std::to_string(n) + ", per destination / fan-out 1" +
                (n == 100 ? " (target <= 2)" : " (no target)"),
            fan, single, Compare::Cost, n, 1);
  }
  compare("query, reply and final reply / two cache-hit puts (target <= 6)", "routing/query round trip",
          "anchor/two cache-hit puts", Compare::Cost);
  compare("put to 1 destination, consumed / map find and 1 call (target <= 3)", "routing/put to 1, declared id",
          "anchor/map find and 1 call", Compare::Cost);
  compare("put to 1 destination, full key / map find and 1 call (no target)", "routing/put to 1, full key",
          "anchor/map find and 1 call", Compare::Cost);
  compare("put to 8 destinations / map find and 8 calls (target <= 2)", "routing/put to 8, declared id",
          "anchor/map find and 8 calls", Compare::Cost);
  return true;
}();

}  // namespace
