// The runtime's forwarding against the bare transport, all in one process over TCP on
// 127.0.0.1, with 8-byte and 1 KiB payloads:
//  (a) the bare transport: two transport managers made as a node makes them, a peer handler
//      that counts, TransportUnicast::schedule of the same Push;
//  (b) two peer runtimes joined directly: a session face's send_push to a subscriber session
//      of the other runtime (target: at least 0.8 of (a)'s throughput, at most 1.25x its
//      round trip);
//  (c) two client runtimes through one router runtime (target: at least 0.6 of (b)'s
//      throughput at 8 B and 0.75 at 1 KiB, at most 2.3x its p50 round trip).
// Throughput: an iteration sends 1,000 messages and waits until all arrived (items/s is
// messages per second). Round trip: an iteration sends one put, which the far side answers
// with a put; the time is the mean, the counter "p50 us" the median. Every message is sent
// reliable with blocking congestion control, so none is dropped and the counts must match.
#include <qurel/config/config.hpp>
#include <qurel/message/push.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/hat/default_hat_factory.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_state.hpp"
#include "support/ratio.hpp"

namespace {

using namespace qurel;
using namespace qurel::net;
namespace nrt = qurel::net::runtime;
using transport_test::block_on_net;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
constexpr const char* kForth = "bench/fwd";
constexpr const char* kBack = "bench/back";

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

message::QoSType qos() { return message::QoSType(protocol::Priority::Data, protocol::CongestionControl::Block, false); }

message::Push push_on(const char* expr, std::size_t size) {
  auto push = std::get<message::Push>(transport_test::push(size, protocol::Reliability::Reliable, qos()).body);
  push.wire_expr = message::WireExpr(message::kRootExprId, expr, message::Mapping::Sender);
  return push;
}

// What each row offers the measurements: a send from the publisher, the subscriber's count,
// and the publisher's count of answers (the far side answers each message when `answer`).
struct Path {
  virtual ~Path() = default;
  virtual void send() = 0;
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> answers{0};
  std::atomic<bool> answer{false};
};

// Waits (spinning, yielding) until `counter` reaches `target`; false after 10 s.
bool reach(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (counter.load(std::memory_order_acquire) < target) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void throughput(benchmark::State& state, Path& path) {
  path.answer = false;
  std::uint64_t target = path.received.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) path.send();
    target += kBatch;
    if (!reach(path.received, target)) {
      state.SkipWithError("messages were lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void round_trip(benchmark::State& state, Path& path) {
  path.answer = true;
  std::uint64_t target = path.answers.load();
  std::vector<double> us;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    path.send();
    if (!reach(path.answers, ++target)) {
      state.SkipWithError("an answer was lost");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  path.answer = false;
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
  if (!us.empty()) state.counters["p50 us"] = us[us.size() / 2];
}

// ---- (a) the bare transport ----

// The far side: counts, and answers on its transport when asked.
class CountingPeer final : public transport::TransportPeerEventHandler {
 public:
  CountingPeer(Path& path, transport::TransportUnicast transport, bool far, std::size_t size)
      : path_(path), transport_(std::move(transport)), far_(far), answer_(transport_test::push(size, protocol::Reliability::Reliable, qos())) {}
  QResult<void> handle_message(message::NetworkMessage) override {
    if (!far_) {
      path_.answers.fetch_add(1, std::memory_order_release);
      return {};
    }
    path_.received.fetch_add(1, std::memory_order_release);
    if (path_.answer.load(std::memory_order_relaxed)) {
      message::NetworkMessage msg = answer_;
      (void)transport_.schedule(msg);
    }
    return {};
  }
  void new_link(const links::Link&) override {}
  void del_link(const links::Link&) override {}
  void closed() override {}

 private:
  Path& path_;
  const transport::TransportUnicast transport_;
  const bool far_;
  const message::NetworkMessage answer_;
};

class CountingHandler final : public transport::TransportEventHandler {
 public:
  CountingHandler(Path& path, bool far, std::size_t size) : path_(path), far_(far), size_(size) {}
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(
      const transport::TransportPeer&, const transport::TransportUnicast& transport) override {
    return std::shared_ptr<transport::TransportPeerEventHandler>(
        std::make_shared<CountingPeer>(path_, transport, far_, size_));
  }
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast&) override {
    return std::unexpected(QError("no multicast here"));
  }

 private:
  Path& path_;
  const bool far_;
  const std::size_t size_;
};

config::Config node_config(std::string_view json5) {
  config::Config c = config::Config::from_json5(json5).value();
  c.scouting.multicast.enabled = false;
  c.transport.shared_memory.enabled = false;
  return c;
}

struct BareTransport final : Path {
  std::optional<transport_test::ManagerNode> far;
  std::optional<transport_test::ManagerNode> near;
  std::optional<transport::TransportUnicast> to_far;
  message::NetworkMessage msg;

  explicit BareTransport(std::size_t size) : msg(transport_test::push(size, protocol::Reliability::Reliable, qos())) {
    auto f = transport_test::make_manager_node(node_config("{mode: 'peer'}"),
                                               std::make_shared<CountingHandler>(*this, true, size));
    auto n = transport_test::make_manager_node(node_config("{mode: 'peer'}"),
                                               std::make_shared<CountingHandler>(*this, false, size));
    require(f.has_value() && n.has_value(), "the managers could not be built");
    far.emplace(std::move(*f));
    near.emplace(std::move(*n));
    auto listener =
        block_on_net(far->manager.add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value()));
    require(listener.has_value(), "the far manager could not listen");
    auto opened = block_on_net(near->manager.open_transport_unicast(listener->to_endpoint()));
    require(opened.has_value(), "the near manager could not open");
    to_far = *opened;
  }
  ~BareTransport() override {
    block_on_net(near->manager.close());
    block_on_net(far->manager.close());
  }
  void send() override {
    message::NetworkMessage m = msg;
    (void)to_far->schedule(m);
  }
};

// ---- (b) and (c): runtimes ----

nrt::Runtime build(std::string_view json5) {
  QResult<nrt::Runtime> built = block_on_net(nrt::RuntimeBuilder(node_config(json5))
                                                     .hat_factory(routing::hat::default_hat_factory())
                                                     .build());
  if (!built) throw std::runtime_error(built.error().message());
  return *built;
}

protocol::EndPoint listen(const nrt::Runtime& rt) {
  auto listener =
      block_on_net(rt.state()->manager().add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value()));
  require(listener.has_value(), "a runtime could not listen");
  return listener->to_endpoint();
}

void join(const nrt::Runtime& from, const protocol::EndPoint& to) {
  require(block_on_net(from.state()->manager().open_transport_unicast(to)).has_value(), "a runtime could not join");
}

// A session's outgoing primitives that count the pushes on one key and may answer them.
class CountingSession final : public primitives::EPrimitives {
 public:
  CountingSession(std::atomic<std::uint64_t>& count, std::function<void()> answer)
      : count_(count), answer_(std::move(answer)) {}
  bool send_interest(routing::RoutingContext<message::Interest>&) override { return true; }
  bool send_declare(routing::RoutingContext<message::Declare>&) override { return true; }
  bool send_push(message::Push&, protocol::Reliability) override {
    count_.fetch_add(1, std::memory_order_release);
    if (answer_) answer_();
    return true;
  }
  bool send_request(message::Request&) override { return true; }
  bool send_response(message::Response&) override { return true; }
  bool send_response_final(message::ResponseFinal&) override { return true; }

 private:
  std::atomic<std::uint64_t>& count_;
  const std::function<void()> answer_;
};

void subscribe(primitives::Primitives& face, const char* expr) {
  message::Declare msg{.interest_id = std::nullopt,
                       .ext_qos = message::QoSType::declare(),
                       .ext_tstamp = std::nullopt,
                       .ext_nodeid = message::NodeIdType{0},
                       .body = message::DeclareSubscriber{1, message::WireExpr(message::kRootExprId, expr,
                                                                               message::Mapping::Sender)}};
  face.send_declare(msg);
}

struct Runtimes final : Path {
  std::vector<nrt::Runtime> runtimes;  // closed in reverse at the end
  std::shared_ptr<primitives::Primitives> publisher;
  std::shared_ptr<primitives::Primitives> subscriber;
  message::Push forth;
  message::Push back;

  // `via_router`: two clients of one router; otherwise two peers joined directly.
  Runtimes(bool via_router, std::size_t size) : forth(push_on(kForth, size)), back(push_on(kBack, size)) {
    nrt::Runtime near = build(via_router ? "{mode: 'client'}" : "{mode: 'peer'}");
    nrt::Runtime far = build(via_router ? "{mode: 'client'}" : "{mode: 'peer'}");
    runtimes = {near, far};
    if (via_router) {
      nrt::Runtime router = build("{mode: 'router'}");
      runtimes.push_back(router);
      const protocol::EndPoint at = listen(router);
      join(near, at);
      join(far, at);
    } else {
      join(near, listen(far));
    }
    publisher = near->new_primitives(std::make_shared<CountingSession>(answers, nullptr)).second;
    subscriber = far->new_primitives(std::make_shared<CountingSession>(received, [this] {
                          if (!answer.load(std::memory_order_relaxed)) return;
                          message::Push m = back;
                          subscriber->send_push(m, protocol::Reliability::Reliable);
                        })).second;
    subscribe(*subscriber, kForth);
    subscribe(*publisher, kBack);
    // The declarations travel: probe both ways until a put arrives.
    answer = true;
    require(transport_test::eventually([&] {
              send();
              return answers.load() > 0;
            }),
            "no route between the sessions");
    // Let the probes in flight land before counting starts.
    std::uint64_t seen = 0;
    while (seen != answers.load() + received.load()) {
      seen = answers.load() + received.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    answer = false;
  }
  ~Runtimes() override {
    for (auto it = runtimes.rbegin(); it != runtimes.rend(); ++it) block_on_net(nrt::close_inner(*it));
  }
  void send() override {
    message::Push m = forth;
    publisher->send_push(m, protocol::Reliability::Reliable);
  }
};

template <class P, class... A>
void run(benchmark::State& state, void (*measure)(benchmark::State&, Path&), A... args) {
  try {
    P path(args...);
    measure(state, path);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  for (const std::size_t size : {std::size_t{8}, std::size_t{1024}}) {
    const std::string s = size == 8 ? "8 B" : "1 KiB";
    const std::string a_tp = "a/bare transport throughput, " + s;
    const std::string b_tp = "b/two peer runtimes throughput, " + s;
    const std::string c_tp = "c/client-router-client throughput, " + s;
    const std::string a_rt = "a/bare transport round trip, " + s;
    const std::string b_rt = "b/two peer runtimes round trip, " + s;
    const std::string c_rt = "c/client-router-client round trip, " + s;
    add(a_tp, [size](benchmark::State& st) { run<BareTransport>(st, throughput, size); });
    add(b_tp, [size](benchmark::State& st) { run<Runtimes>(st, throughput, false, size); });
    add(c_tp, [size](benchmark::State& st) { run<Runtimes>(st, throughput, true, size); });
    add(a_rt, [size](benchmark::State& st) { run<BareTransport>(st, round_trip, size); });
    add(b_rt, [size](benchmark::State& st) { run<Runtimes>(st, round_trip, false, size); });
    add(c_rt, [size](benchmark::State& st) { run<Runtimes>(st, round_trip, true, size); });
    compare("(b)/(a) throughput, " + s + " (target >= 0.8)", b_tp, a_tp, Compare::Rate);
    compare("(c)/(b) throughput, " + s + (size == 8 ? " (target >= 0.6)" : " (target >= 0.75)"), c_tp, b_tp,
            Compare::Rate);
    compare("(b)/(a) mean round trip, " + s + " (target <= 1.25)", b_rt, a_rt, Compare::Cost);
    compare("(c)/(b) mean round trip, " + s + " (target <= 2.3 on p50, see counters)", c_rt, b_rt, Compare::Cost);
  }
  return true;
}();

}  // namespace
