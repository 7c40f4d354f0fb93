// The runtime's forwarding against the bare transport, all in one process over TCP on
// 127.0.0.1, with 8-byte and 1 KiB payloads:
//  (a) the bare transport: two transport managers made as a node makes them, a peer handler
//      that counts, TransportUnicast::schedule of the same Push;
//  (b) two peer runtimes joined directly: a session face's send_push to a subscriber session
//      of the other runtime (target: at least 0.8 of (a)'s throughput, at most 1.25x its
//      round trip);
//  (c) two client runtimes through one router runtime (target: at least 0.6 of (b)'s
//      throughput at 8 B and 0.75 at 1 KiB, at most 2.3x its p50 round trip).
// The same three rows across processes, the far nodes in processes of their own over TCP on
// 127.0.0.1 (the same targets):
//  (a) the bare transport with a node_peer process (tests/transport/node_peer), as the
//      transport benchmark's own two-process row: this process's transport manager schedules
//      the Push, node_peer counts and echoes;
//  (b) a peer runtime here publishing to a qurel_node peer process (tests/routing) joined
//      directly, whose session subscribes and answers;
//  (c) a client runtime here publishing through a qurel_node router process to a qurel_node
//      client process that subscribes and answers.
//  The far side answers as node_peer does (qurel_node's "answer" command): a message whose
//  payload begins with 'E' comes back (as a put on the answer key), one beginning with 'A' is
//  answered with the count received so far, anything else is counted only. A burst's last
//  message asks for the count, so throughput needs no answer per message.
// Throughput: an iteration sends 1,000 messages and waits until all arrived (items/s is
// messages per second). Round trip: an iteration sends one put, which the far side answers
// with a put; the time is the mean, the counter "p50 us" the median. Every message is sent
// reliable with blocking congestion control, so none is dropped and the counts must match.
// Across processes, the throughput rows also give each far process's CPU time per message
// ("router cpu ns/msg", "far cpu ns/msg"): what a node costs, apart from the waits between the
// nodes that a busy machine stretches.
// Fairness through a router (beside the transport's fairness rows, bench/transport_e2e_bench.cpp):
// the 8 B round trip of (c) across processes, the router running one receive worker (so that
// every link's reading shares the worker the flood's forwarding takes), while two more clients
// of the router are a flood and its slow subscriber: a qurel_node putting 8 B messages as fast
// as it can, with congestion control drop or block, and a qurel_node subscribed to them that
// takes 20 us over each (a busy reader, whose queue at the router fills). Read against the
// same round trip without them (target: at most 3 times, mean and p50).
#include <qurel/config/config.hpp>
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/message/push.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/net/routing/hats/default_hat_factory.hpp>
#include <qurel/net/runtime/close.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#ifdef QUREL_NODE
#include <qurel/process_harness/node_process.hpp>
#endif
#include <qurel/test_support/child_process.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ratio.hpp"
#include "support/task_cpu.hpp"

namespace {

using namespace qurel;
using namespace qurel::net;
namespace nrt = qurel::net::runtime;
using transport_test::block_on_net;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;
constexpr const char* kForth = "bench/fwd";
constexpr const char* kBack = "bench/back";
constexpr const char* kFlood = "bench/flood";
constexpr const char* kFloodReady = "bench/flood-ready";

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

message::QoSType qos() { return message::QoSType(protocol::Priority::Data, protocol::CongestionControl::Block, false); }

message::Push push_on(const char* expr, std::size_t size, std::uint8_t fill = 0x5A) {
  auto push = std::get<message::Push>(transport_test::push(size, protocol::Reliability::Reliable, qos(), fill).body);
  push.wire_expr = message::WireExpr(message::kRootExprId, expr, message::Mapping::Sender);
  return push;
}

// What each row offers the measurements: a send from the publisher, the subscriber's count,
// and the publisher's count of answers (the far side answers each message when `answer`).
struct Path {
  virtual ~Path() = default;
  virtual void send() = 0;
  // `n` messages of the throughput measure.
  virtual void send_burst(int n) {
    for (int i = 0; i < n; ++i) send();
  }
  // The far nodes that run in processes of their own, by the name their counter gets.
  virtual std::vector<std::pair<std::string, pid_t>> far_processes() const { return {}; }
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> answers{0};
  std::atomic<bool> answer{false};

  // The declarations travel: sends answered messages until one is answered (`failure` when
  // none is), then lets those in flight land before counting starts.
  void probe(const char* failure);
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

void Path::probe(const char* failure) {
  answer = true;
  require(transport_test::eventually([&] {
            send();
            return answers.load() > 0;
          }),
          failure);
  std::uint64_t seen = 0;
  while (seen != answers.load() + received.load()) {
    seen = answers.load() + received.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  answer = false;
}

void throughput(benchmark::State& state, Path& path) {
  path.answer = false;
  std::uint64_t target = path.received.load();
  const std::vector<std::pair<std::string, pid_t>> far = path.far_processes();
  std::vector<std::uint64_t> cpu_before;
  for (const auto& [name, pid] : far) cpu_before.push_back(qurel::bench::task_cpu_ns(pid));
  // The publisher's own share of an iteration; the rest is the wait for the far side.
  std::chrono::steady_clock::duration sending{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    path.send_burst(kBatch);
    sending += std::chrono::steady_clock::now() - start;
    target += kBatch;
    if (!reach(path.received, target)) {
      state.SkipWithError("messages were lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.iterations() > 0) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["sending us"] = std::chrono::duration<double, std::micro>(sending).count() / iterations;
    for (std::size_t i = 0; i < far.size(); ++i) {
      const std::uint64_t after = qurel::bench::task_cpu_ns(far[i].second);
      if (after < cpu_before[i]) continue;  // the process ended meanwhile
      state.counters[far[i].first + " cpu ns/msg"] =
          static_cast<double>(after - cpu_before[i]) / (iterations * kBatch);
    }
  }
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

// What the far side sent back, read by this process: an echo in the round trip measure, else
// the count of messages the far side received so far (8 bytes, little-endian), read from
// `payload()` only then.
template <class Payload>
void take_answer(Path& path, const Payload& payload) {
  if (path.answer.load(std::memory_order_relaxed)) {
    path.answers.fetch_add(1, std::memory_order_release);
    return;
  }
  const std::vector<std::uint8_t> bytes = payload();
  if (bytes.size() != 8) return;
  std::uint64_t count = 0;
  for (int i = 7; i >= 0; --i) count = (count << 8) | bytes[static_cast<std::size_t>(i)];
  std::uint64_t seen = path.received.load(std::memory_order_relaxed);
  while (count > seen && !path.received.compare_exchange_weak(seen, count, std::memory_order_release)) {
  }
}

// ---- (a) the bare transport ----

// The far side: counts, and answers on its transport when asked.
class CountingPeer final : public transport::TransportPeerEventHandler {
 public:
  CountingPeer(Path& path, transport::TransportUnicast transport, bool far, std::size_t size)
      : path_(path), transport_(std::move(transport)), far_(far), answer_(transport_test::push(size, protocol::Reliability::Reliable, qos())) {}
  QResult<void> handle_message(message::NetworkMessage msg) override {
    if (!far_) {
      take_answer(path_, [&] { return transport_test::push_payload(msg); });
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
      block_on_net(nrt::manager(rt).add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value()));
  require(listener.has_value(), "a runtime could not listen");
  return listener->to_endpoint();
}

void join(const nrt::Runtime& from, const protocol::EndPoint& to) {
  require(block_on_net(nrt::manager(from).open_transport_unicast(to)).has_value(), "a runtime could not join");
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
    probe("no route between the sessions");
  }
  ~Runtimes() override {
    for (auto it = runtimes.rbegin(); it != runtimes.rend(); ++it) block_on_net(nrt::close_inner(*it));
  }
  void send() override {
    message::Push m = forth;
    publisher->send_push(m, protocol::Reliability::Reliable);
  }
};

// ---- Across processes ----


#ifdef QUREL_NODE_PEER
// (a): this process's transport manager with a node_peer process.
struct BareProcess final : Path {
  link_test::TempDir dir;
  std::optional<test_support::ChildProcess> peer;
  std::optional<transport_test::ManagerNode> near;
  std::optional<transport::TransportUnicast> to_far;
  const message::NetworkMessage plain;
  const message::NetworkMessage echo;
  const message::NetworkMessage ask;

  explicit BareProcess(std::size_t size)
      : plain(transport_test::push(size, protocol::Reliability::Reliable, qos())),
        echo(transport_test::push(size, protocol::Reliability::Reliable, qos(), 'E')),
        ask(transport_test::push(size, protocol::Reliability::Reliable, qos(), 'A')) {
    const std::string config = (dir.path() / "node_peer.json5").string();
    std::ofstream(config) << "{ mode: 'peer', listen: { endpoints: ['tcp/127.0.0.1:0'] },"
                          << " transport: { shared_memory: { enabled: false } } }\n";
    peer.emplace(QUREL_NODE_PEER, std::vector<std::string>{config});
    require(peer->started(), "node_peer did not start");
    std::optional<std::string> locator;
    for (;;) {
      const std::optional<std::string> line = peer->read_line();
      require(line.has_value(), "node_peer was not ready");
      if (line->starts_with("locator ")) locator = line->substr(8);
      if (*line == "ready") break;
    }
    require(locator.has_value(), "node_peer named no locator");
    auto n = transport_test::make_manager_node(node_config("{mode: 'peer'}"),
                                               std::make_shared<CountingHandler>(*this, false, size));
    require(n.has_value(), "the manager could not be built");
    near.emplace(std::move(*n));
    auto opened = block_on_net(near->manager.open_transport_unicast(protocol::EndPoint::from_str(*locator).value()));
    require(opened.has_value(), "the manager could not open a transport to node_peer");
    to_far = *opened;
  }
  ~BareProcess() override {
    block_on_net(near->manager.close());
    (void)peer->finish();
  }
  std::vector<std::pair<std::string, pid_t>> far_processes() const override { return {{"far", peer->pid()}}; }
  void send() override {
    message::NetworkMessage m = answer.load(std::memory_order_relaxed) ? echo : plain;
    (void)to_far->schedule(m);
  }
  void send_burst(int n) override {
    for (int i = 0; i + 1 < n; ++i) {
      message::NetworkMessage m = plain;
      (void)to_far->schedule(m);
    }
    message::NetworkMessage m = ask;
    (void)to_far->schedule(m);
  }
};
#endif

#ifdef QUREL_NODE
// What the router of (c) across processes serves besides: nothing (its default pools), or,
// for the fairness rows, nothing on one receive worker, or on one receive worker a flood of
// congestion control drop or block toward a slow subscriber.
enum class RouterLoad : std::uint8_t { Defaults, OneWorker, FloodDrop, FloodBlock };

// The subscriber of this process's runtime on the answer key.
class AnswerSession final : public primitives::EPrimitives {
 public:
  explicit AnswerSession(Path& path) : path_(path) {}
  bool send_interest(routing::RoutingContext<message::Interest>&) override { return true; }
  bool send_declare(routing::RoutingContext<message::Declare>&) override { return true; }
  bool send_push(message::Push& msg, protocol::Reliability) override {
    if (const auto* put = std::get_if<message::Put>(&msg.payload)) {
      take_answer(path_, [&] { return put->payload.to_vec(); });
    }
    return true;
  }
  bool send_request(message::Request&) override { return true; }
  bool send_response(message::Response&) override { return true; }
  bool send_response_final(message::ResponseFinal&) override { return true; }

 private:
  Path& path_;
};

// (b) and (c): a runtime here publishing to qurel_node processes.
struct RuntimeProcesses final : Path {
  link_test::TempDir dir;
  std::vector<std::unique_ptr<process_harness::NodeProcess>> nodes;  // closed in reverse at the end
  std::optional<nrt::Runtime> near;
  std::shared_ptr<primitives::Primitives> publisher;
  const message::Push plain;
  const message::Push echo;
  const message::Push ask;

  // `via_router`: two clients of one router process (serving `load` besides); otherwise two
  // peers joined directly.
  RuntimeProcesses(bool via_router, std::size_t size, RouterLoad load = RouterLoad::Defaults)
      : plain(push_on(kForth, size)), echo(push_on(kForth, size, 'E')), ask(push_on(kForth, size, 'A')) {
    process_harness::NodeConfig far_config;
    std::string joined;
    if (via_router) {
      process_harness::NodeConfig router_config;
      router_config.mode = "router";
      std::vector<std::string> env;
      if (load != RouterLoad::Defaults) env.emplace_back("QUREL_RUNTIME=(rx: (threads: 1))");
      joined = start("router", router_config, env);
      far_config.mode = "client";
      far_config.listen.clear();
      far_config.connect = {joined};
      if (load == RouterLoad::FloodDrop || load == RouterLoad::FloodBlock) {
        start_flood(far_config, load == RouterLoad::FloodDrop ? "drop" : "block");
      }
      start("far", far_config);
    } else {
      joined = start("far", far_config);
    }
    require(nodes.back()->send(std::string("answer ") + kForth + " " + kBack), "qurel_node took no command");
    near = build(via_router ? "{mode: 'client'}" : "{mode: 'peer'}");
    join(*near, protocol::EndPoint::from_str(joined).value());
    publisher = (*near)->new_primitives(std::make_shared<AnswerSession>(*this)).second;
    subscribe(*publisher, kBack);
    probe("no route to the far session");
    // The far count now includes the probes: learn it, so that each burst is counted whole.
    put(ask);
    require(reach(received, 1), "the far session did not count");
  }
  ~RuntimeProcesses() override {
    publisher.reset();
    if (near) block_on_net(nrt::close_inner(*near));
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (void)(*it)->close();
  }
  // Starts a qurel_node; its first locator.
  std::string start(const std::string& name, const process_harness::NodeConfig& config,
                    const std::vector<std::string>& env = {}) {
    nodes.push_back(std::make_unique<process_harness::NodeProcess>(QUREL_NODE, dir, name, config.to_json5(), env));
    require(nodes.back()->process().started() && nodes.back()->wait_ready(), "a qurel_node was not ready");
    return nodes.back()->locator();
  }
  // The slow subscriber and the flood, two clients as `client` is, the flood going once a put
  // of the flooding client reached the subscriber.
  void start_flood(const process_harness::NodeConfig& client, const std::string& cc) {
    start("slow", client);
    process_harness::NodeProcess& slow = *nodes.back();
    require(slow.send(std::string("slow ") + kFlood + " 20") && slow.send(std::string("sub ") + kFloodReady),
            "qurel_node took no command");
    start("flood", client);
    process_harness::NodeProcess& flood = *nodes.back();
    bool stands = false;
    for (int i = 1; i <= 100 && !stands; ++i) {
      require(flood.send(std::string("pub ") + kFloodReady + " " + std::to_string(i)), "qurel_node took no command");
      stands = slow.wait_samples(kFloodReady, 1, std::chrono::milliseconds(200));
    }
    require(stands, "no route from the flood to its subscriber");
    require(flood.send(std::string("flood ") + kFlood + " 0 8 " + cc), "qurel_node took no command");
  }
  std::vector<std::pair<std::string, pid_t>> far_processes() const override {
    // The router, when there is one, was started first; the far node is the last.
    std::vector<std::pair<std::string, pid_t>> out;
    for (const auto& node : nodes) {
      if (node == nodes.back()) {
        out.emplace_back("far", node->process().pid());
      } else if (node->name() == "router") {
        out.emplace_back("router", node->process().pid());
      }
    }
    return out;
  }
  void put(const message::Push& msg) {
    message::Push m = msg;
    publisher->send_push(m, protocol::Reliability::Reliable);
  }
  void send() override { put(answer.load(std::memory_order_relaxed) ? echo : plain); }
  void send_burst(int n) override {
    for (int i = 0; i + 1 < n; ++i) put(plain);
    put(ask);
  }
};
#endif

template <class P, class... A>
void run(benchmark::State& state, void (*measure)(benchmark::State&, Path&), A... args) {
  try {
    P path(args...);
    measure(state, path);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// The six rows of one setting, named after `rows` (a, b, c), and their ratios headed by `heading`.
template <class Bare, class Nodes>
void register_rows(const std::string& heading, const std::array<std::string, 3>& rows, std::size_t size) {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::compare_counter;
  using qurel::bench::Compare;
  const std::string s = size == 8 ? "8 B" : "1 KiB";
  const std::string a_tp = rows[0] + " throughput, " + s;
  const std::string b_tp = rows[1] + " throughput, " + s;
  const std::string c_tp = rows[2] + " throughput, " + s;
  const std::string a_rt = rows[0] + " round trip, " + s;
  const std::string b_rt = rows[1] + " round trip, " + s;
  const std::string c_rt = rows[2] + " round trip, " + s;
  add(a_tp, [size](benchmark::State& st) { run<Bare>(st, throughput, size); });
  add(b_tp, [size](benchmark::State& st) { run<Nodes>(st, throughput, false, size); });
  add(c_tp, [size](benchmark::State& st) { run<Nodes>(st, throughput, true, size); });
  add(a_rt, [size](benchmark::State& st) { run<Bare>(st, round_trip, size); });
  add(b_rt, [size](benchmark::State& st) { run<Nodes>(st, round_trip, false, size); });
  add(c_rt, [size](benchmark::State& st) { run<Nodes>(st, round_trip, true, size); });
  compare(heading + "(b)/(a) throughput, " + s + " (target >= 0.8)", b_tp, a_tp, Compare::Rate);
  compare(heading + "(c)/(b) throughput, " + s + (size == 8 ? " (target >= 0.6)" : " (target >= 0.75)"), c_tp, b_tp,
          Compare::Rate);
  compare(heading + "(b)/(a) mean round trip, " + s + " (target <= 1.25)", b_rt, a_rt, Compare::Cost);
  compare_counter(heading + "(b)/(a) p50 round trip, " + s + " (target <= 1.25)", b_rt, a_rt, "p50 us",
                  Compare::Cost);
  compare(heading + "(c)/(b) mean round trip, " + s + " (no target)", c_rt, b_rt, Compare::Cost);
  compare_counter(heading + "(c)/(b) p50 round trip, " + s + " (target <= 2.3)", c_rt, b_rt, "p50 us", Compare::Cost);
}

#ifdef QUREL_NODE
// The fairness rows: (c)'s round trip across processes, 8 B, beside each load.
void register_fairness_rows() {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::compare_counter;
  using qurel::bench::Compare;
  const std::string idle = "fairness/round trip through a router, 8 B, idle";
  add(idle, [](benchmark::State& st) { run<RuntimeProcesses>(st, round_trip, true, std::size_t{8}, RouterLoad::OneWorker); });
  for (const auto& [load, cc] : {std::pair{RouterLoad::FloodDrop, "drop"}, std::pair{RouterLoad::FloodBlock, "block"}}) {
    const std::string row = std::string("fairness/round trip through a router, 8 B, beside a flood (") + cc +
                            ") toward a slow subscriber";
    add(row, [load = load](benchmark::State& st) { run<RuntimeProcesses>(st, round_trip, true, std::size_t{8}, load); });
    const std::string heading = std::string("fairness: round trip through a router beside a flood (") + cc +
                                ") toward a slow subscriber / idle";
    compare(heading + ", mean (target <= 3)", row, idle, Compare::Cost);
    compare_counter(heading + ", p50 (target <= 3)", row, idle, "p50 us", Compare::Cost);
  }
}
#endif

const bool registered = [] {
  for (const std::size_t size : {std::size_t{8}, std::size_t{1024}}) {
    register_rows<BareTransport, Runtimes>(
        "", {"a/bare transport", "b/two peer runtimes", "c/client-router-client"}, size);
#if defined(QUREL_NODE_PEER) && defined(QUREL_NODE)
    register_rows<BareProcess, RuntimeProcesses>(
        "processes ",
        {"a2/bare transport across processes", "b2/two peer processes", "c2/client-router-client processes"}, size);
#endif
  }
#ifdef QUREL_NODE
  register_fairness_rows();
#endif
  return true;
}();

}  // namespace
