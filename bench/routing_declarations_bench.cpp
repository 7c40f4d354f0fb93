// Declaration propagation in one process: DeclareSubscribers entering a router node (the real
// strategies) from one client face, each propagated by the broker to K = 1, 10 and 100 client
// faces that asked for future subscribers. The faces are in-process transports whose sends only
// count; the client's messages enter through the face's receiving side as a link's would. An
// iteration declares a batch of 1,000 subscribers on fresh keys and checks that every
// interested face was told each one; the batch is then undeclared outside the timing.
// items_per_second is declarations per second entering the node.
// The anchor: the least a hand-written broker does per declaration, a mutex-guarded map
// insert of the key and one copy of the declaration handed to each of the K interested faces.
// Between processes (qurel_node, tests/routing): 10,000 tokens declared by client C1 of router
// R1, watched (current and future) by client C2 of router R2, R2 connected to R1; an iteration
// writes the 10,000 "token" commands to C1 and ends when C2 has printed all 10,000 "token+"
// lines (then, untimed, the tokens are undeclared and their "token-" lines awaited). The
// figure includes both processes' command and event lines; items_per_second is declarations
// per second seen by C2.
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/messages.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/protocol/region.hpp>
#ifdef QUREL_NODE
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/process_harness/node_process.hpp>
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/ratio.hpp"

namespace {

using namespace qurel;
using namespace qurel::net;

constexpr int kBatch = 1000;

using qurel::net::testing::declare_of;

// A client of the node over an in-process transport: counts the subscriber declarations the
// node sends it; speaks through its face's receiving side.
class Client {
 public:
  explicit Client(net::testing::TestNode& node) {
    net::testing::FakeTransportOptions options;
    options.whatami = protocol::WhatAmI::Client;
    options.bound = protocol::Bound::South;
    options.deliver = [this](message::NetworkMessage& msg) {
      if (const auto* decl = std::get_if<message::Declare>(&msg.body)) {
        if (std::holds_alternative<message::DeclareSubscriber>(decl->body)) {
          declared_.fetch_add(1, std::memory_order_relaxed);
        }
      }
      return true;
    };
    transport_ = net::testing::FakeTransportUnicast::open(std::move(options));
    auto demux = primitives::attach_unicast_transport(node.gateway(), transport_->handle(),
                                                      protocol::Region::south(0, protocol::WhatAmI::Client),
                                                      protocol::Bound::South);
    if (!demux) std::abort();
    demux_ = std::move(*demux);
  }
  ~Client() { transport_->close_now(0); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(message::NetworkBody body) {
    return demux_->handle_message(message::NetworkMessage(std::move(body))).has_value();
  }
  std::uint64_t declared() const { return declared_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> declared_{0};
  std::shared_ptr<net::testing::FakeTransportUnicast> transport_;
  std::shared_ptr<primitives::DeMux> demux_;
};

// A router node with one declaring client and `interested` clients that asked for every future
// subscriber.
struct Broker {
  explicit Broker(int interested) {
    net::testing::TestNode::Options options;
    options.hat_factory = routing::hat::default_hat_factory();
    auto made = net::testing::TestNode::create("{mode: 'router', id: 'a1'}", options);
    if (!made) std::abort();
    node = std::move(*made);
    declaring = std::make_unique<Client>(*node);
    for (int i = 0; i < interested; ++i) {
      auto client = std::make_unique<Client>(*node);
      const message::Interest interest{.id = 1,
                                       .mode = message::InterestMode::Future,
                                       .options = message::InterestOptions::subscribers(),
                                       .wire_expr = std::nullopt,
                                       .ext_qos = message::QoSType::declare(),
                                       .ext_tstamp = std::nullopt,
                                       .ext_nodeid = {}};
      if (!client->send(interest)) std::abort();
      clients.push_back(std::move(client));
    }
    net::testing::TestNode::settle();
  }
  ~Broker() {
    clients.clear();
    declaring.reset();
    net::testing::TestNode::settle();
    node.reset();
  }

  std::uint64_t told() const {
    std::uint64_t n = 0;
    for (const auto& c : clients) n += c->declared();
    return n;
  }

  std::unique_ptr<net::testing::TestNode> node;
  std::unique_ptr<Client> declaring;
  std::vector<std::unique_ptr<Client>> clients;
};

void propagate(benchmark::State& state, int interested) {
  // Made and ended within the run: a node torn down at exit would outlive the runtime.
  Broker b(interested);
  std::vector<std::string> keys;
  for (int i = 0; i < kBatch; ++i) keys.push_back("d/" + std::to_string(i));
  message::EntityId next_id = 1;
  std::uint64_t expected = b.told();
  for (auto _ : state) {
    const message::EntityId first = next_id;
    for (const std::string& key : keys) {
      if (!b.declaring->send(declare_of(message::DeclareSubscriber{next_id++, message::WireExpr::from_key(key)}))) {
        state.SkipWithError("a declaration was refused");
        return;
      }
    }
    expected += static_cast<std::uint64_t>(kBatch) * static_cast<std::uint64_t>(interested);
    if (b.told() != expected) {
      state.SkipWithError("an interested face was not told a declaration");
      return;
    }
    state.PauseTiming();
    for (message::EntityId id = first; id < next_id; ++id) {
      (void)b.declaring->send(declare_of(message::UndeclareSubscriber{id, {}}));
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- The anchor ----

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void send(message::Declare& msg) = 0;
};

class CountingSink final : public Sink {
 public:
  void send(message::Declare& msg) override {
    benchmark::DoNotOptimize(msg);
    ++count;
  }
  std::uint64_t count = 0;
};

void anchor(benchmark::State& state, int interested) {
  std::mutex mutex;
  std::unordered_map<std::string, message::EntityId> subscribers;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (int i = 0; i < interested; ++i) sinks.push_back(std::make_unique<CountingSink>());
  std::vector<std::string> keys;
  for (int i = 0; i < kBatch; ++i) keys.push_back("d/" + std::to_string(i));
  message::EntityId next_id = 1;
  for (auto _ : state) {
    for (const std::string& key : keys) {
      const message::Declare received =
          declare_of(message::DeclareSubscriber{next_id, message::WireExpr::from_key(key)});
      {
        std::lock_guard lock(mutex);
        subscribers.emplace(key, next_id++);
      }
      for (const auto& sink : sinks) {
        message::Declare copy = received;
        sink->send(copy);
      }
    }
    state.PauseTiming();
    subscribers.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

#ifdef QUREL_NODE
constexpr int kTokens = 10000;

// C1 -> R1 <-> R2 <- C2, each a qurel_node process; C2 watches every token under "bench/".
struct RouterPair {
  link_test::TempDir dir;
  std::vector<std::unique_ptr<process_harness::NodeProcess>> nodes;  // closed in reverse at the end
  process_harness::NodeProcess* c1 = nullptr;
  process_harness::NodeProcess* c2 = nullptr;

  RouterPair() {
    process_harness::NodeConfig router;
    router.mode = "router";
    const std::string r1 = start("r1", router)->locator();
    router.connect = {r1};
    const std::string r2 = start("r2", router)->locator();
    process_harness::NodeConfig client;
    client.mode = "client";
    client.listen.clear();
    client.connect = {r1};
    c1 = start("c1", client);
    client.connect = {r2};
    c2 = start("c2", client);
    // The routers learn of each other after their transport opens: probe until a token of C1
    // reaches C2's watch.
    if (!c2->send("watch-tokens bench/**") || !c1->send("token bench/probe") ||
        !c2->wait_for([](const std::vector<std::string>& lines) {
          return !lines.empty() && lines.back() == "token+ bench/probe";
        })) {
      throw std::runtime_error("the probe token did not cross the router pair");
    }
  }
  ~RouterPair() {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (void)(*it)->close();
  }

  process_harness::NodeProcess* start(const std::string& name, const process_harness::NodeConfig& config) {
    nodes.push_back(std::make_unique<process_harness::NodeProcess>(QUREL_NODE, dir, name, config.to_json5()));
    if (!nodes.back()->process().started() || !nodes.back()->wait_ready()) {
      throw std::runtime_error("qurel_node " + name + " was not ready");
    }
    return nodes.back().get();
  }

  // Writes `command` <key> to C1 for each key while C2's lines are read on another thread
  // (its output would otherwise fill the pipe and stall it); true once C2 printed `seen` <key>
  // for each.
  bool cross(const std::vector<std::string>& keys, const std::string& command, const std::string& seen) {
    std::atomic<bool> all_seen{false};
    std::thread reader([&] {
      std::size_t n = 0;
      while (n < keys.size()) {
        const std::optional<std::string> line = c2->process().read_line(std::chrono::seconds(60));
        if (!line) return;
        if (line->starts_with(seen)) ++n;
      }
      all_seen = true;
    });
    bool written = true;
    for (const std::string& key : keys) written = written && c1->send(command + key);
    reader.join();
    return written && all_seen;
  }
};

void tokens_across(benchmark::State& state) {
  try {
    RouterPair pair;
    int round = 0;
    for (auto _ : state) {
      std::vector<std::string> keys;
      for (int i = 0; i < kTokens; ++i) keys.push_back("bench/" + std::to_string(round) + "/" + std::to_string(i));
      ++round;
      if (!pair.cross(keys, "token ", "token+ ")) {
        state.SkipWithError("C2 did not see every token");
        return;
      }
      state.PauseTiming();
      const bool gone = pair.cross(keys, "untoken ", "token- ");
      state.ResumeTiming();
      if (!gone) {
        state.SkipWithError("C2 did not see every token go");
        return;
      }
    }
    state.SetItemsProcessed(state.iterations() * kTokens);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
#endif

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  for (const int k : {1, 10, 100}) {
    const std::string faces = std::to_string(k);
    const std::string project = "router/declare subscriber, " + faces + " interested faces";
    const std::string base = "anchor/map insert and " + faces + " copies";
    add(project, [k](benchmark::State& s) { propagate(s, k); });
    add(base, [k](benchmark::State& s) { anchor(s, k); });
    compare("declarations, K = " + faces + " / map insert and K copies (no target)", project, base, Compare::Cost);
  }
#ifdef QUREL_NODE
  add("processes/10,000 tokens C1 -> R1 -> R2 -> C2", tokens_across)->Iterations(1);
#endif
  return true;
}();

}  // namespace
