// Declaration propagation in one process: DeclareSubscribers entering a router node (the real
// strategies) from one client face, each propagated by the broker to K = 1, 10 and 100 client
// faces that asked for future subscribers. The faces are in-process transports whose sends only
// count; the client's messages enter through the face's receiving side as a link's would. An
// iteration declares a batch of 1,000 subscribers on fresh keys and checks that every
// interested face was told each one; the batch is then undeclared outside the timing.
// items_per_second is declarations per second entering the node.
// The anchor: the least a hand-written broker does per declaration, a mutex-guarded map
// insert of the key and one copy of the declaration handed to each of the K interested faces.
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/routing/hat/default_hat_factory.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/test_node.hpp>
#include <qurel/protocol/region.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/declare.hpp"
#include "support/ratio.hpp"

namespace {

using namespace qurel;
using namespace qurel::net;

constexpr int kBatch = 1000;

using qurel::bench::declare_of;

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
  return true;
}();

}  // namespace
