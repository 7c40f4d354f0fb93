// Messages end to end through two transports over loopback, against plain sockets of the same
// run (the anchor of every ratio).
//  - Throughput: the benchmark's thread sends a burst of reliable (Block) messages of 8 B,
//    1 KiB, 64 KiB or 1 MiB; the iteration ends when the far handler has counted them all.
//    Items are messages, bytes their payload. Anchor: the same bursts over plain TCP, each
//    message length-prefixed and packed into 64 KiB writes, read and counted by a thread.
//  - Round trip, 8 B and 64 KiB: one message in flight; the far handler sends it back from its
//    reading thread, the near handler wakes the benchmark's thread. Counters p50_us and p99_us
//    (on the benchmark's thread) and delivered_p50_us (until the near handler had the echo);
//    time per iteration is the mean; each row is read against its anchor by all three. Anchor:
//    a ping-pong over plain TCP with no-delay, the benchmark's thread writing and then reading
//    the echo itself (its delivered round trip is its own).
//  - UDP: 256 B best-effort messages over a link accepted by a UDP listener, 64 per iteration,
//    against datagrams of the same size on the bare links of the same kind; "lost" counts what
//    never arrived (the iteration waits at most 100 ms for the rest).
// Each transport is a row of paths_over_tcp() (or paths_over_udp()): another transport adds
// one function that makes its Path and one line there. The low-latency transport runs the
// sizes that fit one batch (8 B and 1 KiB).
// The "manager" rows run through transports that two transport managers established with
// their handshake (default settings, no shared memory): both managers in this process, or
// the far one in a node_peer process (tests/transport/node_peer), which echoes the round
// trips' messages and answers the last message of each burst with the count it received.
// Every row is read against each baseline of baselines(): plain TCP, and ZeroMQ over TCP
// loopback (PUB/SUB for the bursts, REQ/REP for the round trips), the stack a user would pick
// instead, where libzmq was found (support/plain_tcp.hpp, support/zmq_baseline.hpp); another one
// is one more entry there. The round trips are also read against tcp-epoll: plain TCP whose two
// ends wait in epoll and then read without blocking, as the transports' workers do, so a
// ratio to it leaves out what waiting in a reactor costs on the machine (plain TCP's ends
// wait in recv itself). A message longer than one batch is also read against tcp-epoll-mtu,
// whose ends read at most the batch size two TCP links on their sockets would settle on, as
// the transports' receive buffers of one MTU do: on loopback a 64 KiB message then takes two
// reads, not one.
// Fairness (node_peer with one receive worker): the 8 B round trip while a peer of its own
// (FloodingPeer) floods the node with batches on another connection, read against the same
// round trip without the flood; and the flooding peer's rate while a round trip is always in
// flight, read against its rate alone. The same for the other paths whose loops always find
// work while a peer saturates them, in this process (whose transports share every pool, one
// transmit worker among them): the 8 B round trip while another path of the same kind is kept
// full, against the same round trip alone, for the universal write loop (no caller path: every
// batch leaves through the loop), the low-latency transport and QUIC links.
#include "support/completions.hpp"
#include "support/managed_path.hpp"
#include "support/plain_tcp.hpp"
#include "support/quic_keys.hpp"
#include "support/ratio.hpp"
#include "support/stream_shapes.hpp"
#include "support/transports.hpp"
#ifdef QUREL_BENCH_ZMQ
#include "support/zmq_baseline.hpp"
#endif

#include <qurel/config/config.hpp>
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/links/tcp/link_unicast_tcp.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/child_process.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/flooding_peer.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::bench;
using Clock = std::chrono::steady_clock;
using message::NetworkMessage;
using message::QoSType;
using protocol::CongestionControl;
using protocol::Priority;
using protocol::Reliability;

// ---------------------------------------------------------------------------------------------
// The paths under test (Arrivals, CountingHandler and Path: support/managed_path.hpp)

// `echo`: the far side sends every message back.
using MakePath = std::function<std::unique_ptr<Path>(bool echo)>;

// Two universal transports made by the test fixture over a dialled and an accepted link of
// one link manager.
class UniversalPath final : public Path {
 public:
  UniversalPath(std::unique_ptr<LinkedTransports> transports, bool echo) : transports_(std::move(transports)) {
    transports_->near().set_callback(near_);
    transports_->far().set_callback(far_);
    if (echo) far_->echo_through(transports_->far_handle());
  }
  bool send(NetworkMessage& msg) override { return transports_->near().schedule(msg).value_or(false); }

 private:
  std::unique_ptr<LinkedTransports> transports_;
};

template <class Manager>
MakePath universal(std::string listen, bool caller_writes) {
  return [listen = std::move(listen), caller_writes](bool echo) -> std::unique_ptr<Path> {
    transport::TransportManagerConfig config;
    config.caller_writes = caller_writes;
    return std::make_unique<UniversalPath>(linked_transports<Manager>(listen, std::move(config)), echo);
  };
}

// Two low-latency transports made by the test fixture over one TCP loopback connection.
class LowlatencyPath final : public Path {
 public:
  explicit LowlatencyPath(bool echo) {
    transport_test::TransportPairOptions options;
    options.a_callback = near_;
    options.b_callback = far_;
    pair_ = transport_test::LowlatencyPair::over_tcp(std::move(options));
    if (echo) far_->echo_through(pair_->b);
  }
  bool send(NetworkMessage& msg) override { return pair_->a->schedule(msg).value_or(false); }

 private:
  std::unique_ptr<transport_test::LowlatencyPair> pair_;
};

MakePath lowlatency() {
  return [](bool echo) -> std::unique_ptr<Path> { return std::make_unique<LowlatencyPath>(echo); };
}

// ---------------------------------------------------------------------------------------------
// Transports two managers established

// The payload length of a Push made by transport_test::push.
std::size_t payload_len(const NetworkMessage& msg) {
  return std::get<message::Put>(std::get<message::Push>(msg.body).payload).payload.len();
}

// Two managers of this process (support/managed_path.hpp).
MakePath managed(std::string listen, std::string dial_config = {}, bool lowlatency = false) {
  return [listen = std::move(listen), dial_config = std::move(dial_config), lowlatency](bool echo) {
    return std::unique_ptr<Path>(std::make_unique<ManagedPath>(listen, dial_config, lowlatency, echo));
  };
}

#ifdef QUREL_NODE_PEER
// What comes back from node_peer during a throughput run: the count of messages it received,
// raised into `far`'s arrivals.
class CountAnswers final : public transport::TransportPeerEventHandler {
 public:
  explicit CountAnswers(std::shared_ptr<CountingHandler> far) : far_(std::move(far)) {}
  QResult<void> handle_message(NetworkMessage msg) override {
    const std::vector<std::uint8_t> bytes = transport_test::push_payload(msg);
    if (bytes.size() != 8) return {};
    std::uint64_t count = 0;
    for (int i = 7; i >= 0; --i) count = (count << 8) | bytes[static_cast<std::size_t>(i)];
    if (count > seen_) far_->arrived.add(static_cast<std::uint32_t>(count - seen_));
    seen_ = count;
    return {};
  }
  void new_link(const links::Link&) override {}
  void del_link(const links::Link&) override {}
  void closed() override {}

 private:
  std::shared_ptr<CountingHandler> far_;
  // Touched by the one thread that reads the transport's link.
  std::uint64_t seen_ = 0;
};

// The far manager in a node_peer process. far() is never installed on a transport: it stands
// for the other process, its arrivals fed by the peer's answers.
class ProcessPath final : public Path {
 public:
  // `runtime`, when not empty, sizes node_peer's runtime pools (as QUREL_RUNTIME would).
  explicit ProcessPath(bool echo, const std::string& runtime = {})
      : config_path_(write_config(dir_)),
        peer_(std::make_unique<test_support::ChildProcess>(
            QUREL_NODE_PEER, runtime.empty() ? std::vector<std::string>{config_path_}
                                             : std::vector<std::string>{config_path_, runtime})),
        near_manager_(make_manager(manager_config(false),
                                   std::make_shared<HandOut>(echo ? std::shared_ptr<transport::TransportPeerEventHandler>(near_)
                                                                  : std::make_shared<CountAnswers>(far_),
                                                             nullptr))) {
    require(peer_->started(), "node_peer started");
    std::optional<std::string> locator;
    for (;;) {
      const std::optional<std::string> line = peer_->read_line();
      require(line.has_value(), "node_peer ready");
      if (line->starts_with("locator ")) locator = line->substr(8);
      if (*line == "ready") break;
    }
    require(locator.has_value(), "node_peer's locator");
    locator_ = *locator;
    transport_ = open_to(near_manager_, locator_, {});
  }
  // Where node_peer listens (TCP).
  const std::string& locator() const { return locator_; }
  ~ProcessPath() override {
    block_on_app(near_manager_.close());
    (void)peer_->finish();
  }
  bool send(NetworkMessage& msg) override { return transport_.schedule(msg).value_or(false); }
  // The last message asks for the count (same size, so the burst's bytes stay the same).
  bool send_burst(NetworkMessage& msg, std::uint32_t n) override {
    const std::size_t size = payload_len(msg);
    if (!ask_ || ask_size_ != size) {
      ask_ = transport_test::push(size, msg.reliability, msg.qos(), 'A');
      ask_size_ = size;
    }
    return Path::send_burst(msg, n - 1) && send(*ask_);
  }

 private:
  static std::string write_config(const link_test::TempDir& dir) {
    const std::string path = (dir.path() / "node_peer.json5").string();
    std::ofstream(path) << "{ mode: 'peer', listen: { endpoints: ['tcp/127.0.0.1:0'] },"
                        << " transport: { shared_memory: { enabled: false } } }\n";
    return path;
  }

  link_test::TempDir dir_;
  std::string config_path_;
  std::unique_ptr<test_support::ChildProcess> peer_;
  std::string locator_;
  transport::TransportManager near_manager_;
  transport::TransportUnicast transport_;
  std::optional<NetworkMessage> ask_;
  std::size_t ask_size_ = 0;
};

MakePath across_processes() {
  return [](bool echo) { return std::unique_ptr<Path>(std::make_unique<ProcessPath>(echo)); };
}
#endif

struct Row {
  std::string name;
  MakePath make;
  // The largest payload the transport carries in one message (the low-latency transport does
  // not fragment: a message must fit one batch).
  std::size_t largest = SIZE_MAX;
  // Which measures the row takes part in.
  bool throughput = true;
  bool round_trip = true;
};

// The transports compared with plain TCP.
std::vector<Row> paths_over_tcp() {
  return {
      {"universal-caller", universal<links::LinkManagerUnicastTcp>("tcp/127.0.0.1:0", true)},
      {"universal-loop", universal<links::LinkManagerUnicastTcp>("tcp/127.0.0.1:0", false)},
      {"lowlatency", lowlatency(), 1024},
      {"manager", managed("tcp/127.0.0.1:0")},
#ifdef QUREL_NODE_PEER
      {"manager-2proc", across_processes()},
#endif
      {"manager-lowlatency", managed("tcp/127.0.0.1:0", {}, true), 1024, false, true},
      {"manager-tls", managed("tls/127.0.0.1:0#" + quic_keys(), quic_trust())},
      {"manager-quic", managed("quic/127.0.0.1:0#" + quic_keys(), quic_trust())},
  };
}

// The transports compared with the bare UDP links.
std::vector<Row> paths_over_udp() {
  return {
      {"universal-caller", universal<links::LinkManagerUnicastUdp>("udp/127.0.0.1:0", true)},
      {"universal-loop", universal<links::LinkManagerUnicastUdp>("udp/127.0.0.1:0", false)},
      {"manager", managed("udp/127.0.0.1:0")},
  };
}

// ---------------------------------------------------------------------------------------------
// Throughput

void path_throughput(benchmark::State& state, const MakePath& make, std::size_t size) {
  auto path = make(false);
  NetworkMessage msg = transport_test::push(size, Reliability::Reliable,
                                            QoSType(Priority::Data, CongestionControl::Block, false));
  const std::uint32_t burst = burst_of(size);
  std::uint32_t expected = 0;
  for (auto _ : state) {
    expected += burst;
    path->far().arrived.expect(expected);
    if (!path->send_burst(msg, burst)) {
      state.SkipWithError("a reliable message was refused");
      return;
    }
    if (!path->far().arrived.wait(std::chrono::seconds(30))) {
      state.SkipWithError("messages did not arrive");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * burst * static_cast<std::int64_t>(size));
}

// ---------------------------------------------------------------------------------------------
// Round trip

void round_trips(benchmark::State& state, Path& path, std::size_t size) {
  // 'E': node_peer sends it back.
  NetworkMessage msg = transport_test::push(size, Reliability::Reliable,
                                            QoSType(Priority::Data, CongestionControl::Block, false), 'E');
  std::vector<double> micros;
  std::vector<double> delivered;
  micros.reserve(1 << 20);
  delivered.reserve(1 << 20);
  std::uint32_t expected = 0;
  for (auto _ : state) {
    path.near().arrived.expect(++expected);
    const auto start = Clock::now();
    if (!path.send(msg)) {
      state.SkipWithError("a reliable message was refused");
      return;
    }
    if (!path.near().arrived.wait(std::chrono::seconds(10))) {
      state.SkipWithError("the echo did not arrive");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    delivered.push_back(std::chrono::duration<double, std::micro>(path.near().arrived.reached_at() - start).count());
  }
  report_round_trips(state, micros, &delivered);
}

void path_round_trip(benchmark::State& state, const MakePath& make, std::size_t size) {
  auto path = make(true);
  round_trips(state, *path, size);
}

#ifdef QUREL_NODE_PEER
// ---------------------------------------------------------------------------------------------
// Fairness

// node_peer with one receive worker, so that every link's receive path shares the worker a
// flood takes: the case the workers' turn budget is for.
constexpr const char* kOneReceiveWorker = "(rx: (threads: 1))";
constexpr std::uint64_t kFloodBatches = 256;

// The 8 B round trip of a transport with node_peer, alone or while a FloodingPeer writes
// batches back to back to the same node on another connection. Counter flood_MBps: what the
// flood wrote meanwhile. `runtime`: node_peer's pools (empty: its defaults, where the two
// links' reading loops can each have a receive worker).
void fairness_round_trip(benchmark::State& state, bool flooded, const std::string& runtime = kOneReceiveWorker) {
  ProcessPath path(true, runtime);
  std::unique_ptr<transport_test::FloodingPeer> flood;
  if (flooded) {
    auto opened = transport_test::FloodingPeer::open(path.locator());
    require(opened.has_value(), "the flooding peer's handshake");
    flood = std::move(*opened);
    flood->start();
  }
  const auto start = Clock::now();
  round_trips(state, path, 8);
  if (!flood) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["flood_MBps"] = static_cast<double>(flood->bytes()) / seconds / 1e6;
  require(flood->stop(), "the flood's connection stayed up");
}

// What the flooding peer gets through: an iteration is kFloodBatches batches written on the
// benchmark's thread, alone or while a thread keeps one 8 B round trip in flight on another
// transport to the same node.
void fairness_flood(benchmark::State& state, bool beside_round_trips) {
  ProcessPath path(true, kOneReceiveWorker);
  auto opened = transport_test::FloodingPeer::open(path.locator());
  require(opened.has_value(), "the flooding peer's handshake");
  transport_test::FloodingPeer& flood = **opened;
  std::atomic<bool> stop{false};
  std::thread prober;
  if (beside_round_trips) {
    prober = std::thread([&] {
      NetworkMessage msg = transport_test::push(8, Reliability::Reliable,
                                                QoSType(Priority::Data, CongestionControl::Block, false), 'E');
      std::uint32_t expected = 0;
      while (!stop.load()) {
        path.near().arrived.expect(++expected);
        if (!path.send(msg) || !path.near().arrived.wait(std::chrono::seconds(10))) return;
      }
    });
  }
  const std::uint64_t bytes_before = flood.bytes();
  for (auto _ : state) {
    if (!flood.write(kFloodBatches)) {
      state.SkipWithError("the flood's connection failed");
      break;
    }
  }
  stop.store(true);
  if (prober.joinable()) prober.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFloodBatches));
  state.SetBytesProcessed(static_cast<std::int64_t>(flood.bytes() - bytes_before));
}
#endif

// The 8 B round trip of `make`'s path, alone or while a thread of its own keeps another path
// of the same kind full: 1 KiB reliable blocking messages, as fast as it takes them. Counter
// flood_MBps: what the flood delivered meanwhile.
void round_trip_beside_a_flood(benchmark::State& state, const MakePath& make, bool flooded) {
  auto path = make(true);
  std::unique_ptr<Path> flood;
  std::atomic<bool> stop{false};
  std::thread flooder;
  if (flooded) {
    flood = make(false);
    flooder = std::thread([&] {
      NetworkMessage msg = transport_test::push(1024, Reliability::Reliable,
                                                QoSType(Priority::Data, CongestionControl::Block, false));
      while (!stop.load(std::memory_order_relaxed) && flood->send(msg)) {
      }
    });
  }
  const auto start = Clock::now();
  round_trips(state, *path, 8);
  stop.store(true);
  if (flooder.joinable()) flooder.join();
  if (!flood) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["flood_MBps"] = static_cast<double>(flood->far().arrived.count()) * 1024 / seconds / 1e6;
}

// The paths of round_trip_beside_a_flood.
std::vector<Row> saturated_paths() {
  return {
      {"write-loop", universal<links::LinkManagerUnicastTcp>("tcp/127.0.0.1:0", false)},
      {"lowlatency", lowlatency()},
      {"quic", managed("quic/127.0.0.1:0#" + quic_keys(), quic_trust())},
  };
}

// ---------------------------------------------------------------------------------------------
// UDP

constexpr std::size_t kDatagram = 256;
constexpr std::uint32_t kDatagramsPerIteration = 64;

// A round's goal, before it is sent.
void expect_round(Arrivals& arrived, std::uint32_t& expected) {
  expected += kDatagramsPerIteration;
  arrived.expect(expected);
}

// Waits for the round; what did not come within 100 ms is counted lost.
void wait_round(Arrivals& arrived, std::uint32_t& expected, std::int64_t& lost) {
  if (!arrived.wait(std::chrono::milliseconds(100))) {
    const std::uint32_t got = arrived.count();
    lost += static_cast<std::int64_t>(expected - got);
    expected = got;
  }
}

void path_udp(benchmark::State& state, const MakePath& make) {
  auto path = make(false);
  NetworkMessage msg = transport_test::push(kDatagram, Reliability::BestEffort,
                                            QoSType(Priority::Data, CongestionControl::Drop, false));
  std::uint32_t expected = 0;
  std::int64_t lost = 0;
  for (auto _ : state) {
    expect_round(path->far().arrived, expected);
    for (std::uint32_t i = 0; i < kDatagramsPerIteration; ++i) (void)path->send(msg);
    wait_round(path->far().arrived, expected, lost);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDatagramsPerIteration);
  state.counters["lost"] = static_cast<double>(lost);
}

asio::awaitable<void> count_datagrams(links::LinkUnicast link, Arrivals& arrived) {
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    const QResult<std::size_t> n = co_await link->read(buffer, 0);
    if (!n) co_return;
    arrived.add();
  }
}

// The bare links: the dialled one written from the benchmark's thread without waiting (an
// awaited write when the socket is full), the accepted one read by a task on the receive pool.
void bare_udp(benchmark::State& state) {
  auto [sender, receiver] = links::make_new_link_channel();
  auto manager = std::make_shared<links::LinkManagerUnicastUdp>(std::move(sender));
  const protocol::Locator listened =
      block_on_app(manager->new_listener(protocol::EndPoint::from_str("udp/127.0.0.1:0").value())).value();
  links::LinkUnicast dialed = block_on_app(manager->new_link(listened.to_endpoint())).value();
  const std::vector<std::uint8_t> datagram(kDatagram, 0x5A);
  require(dialed->try_write(datagram, 0).has_value(), "first datagram");
  std::optional<links::LinkUnicast> accepted = block_on_app(receiver.recv());
  require(accepted.has_value(), "accepted link");
  Arrivals arrived;
  arrived.expect(1);
  auto reader = runtime::spawn(runtime::QRuntime::Rx, count_datagrams(*accepted, arrived));
  require(arrived.wait(std::chrono::seconds(1)), "first datagram read");
  std::uint32_t expected = 1;
  std::int64_t lost = 0;
  for (auto _ : state) {
    expect_round(arrived, expected);
    for (std::uint32_t i = 0; i < kDatagramsPerIteration; ++i) {
      const QResult<std::size_t> n = dialed->try_write(datagram, 0);
      if (n && *n == 0) (void)block_on_app(dialed->write_all(datagram, 0));
    }
    wait_round(arrived, expected, lost);
  }
  reader.abort();
  (void)reader.wait();
  (void)block_on_app(manager->del_listener(listened.to_endpoint()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDatagramsPerIteration);
  state.counters["lost"] = static_cast<double>(lost);
}

// ---------------------------------------------------------------------------------------------

std::string size_name(std::size_t size) {
  if (size >= 1024 * 1024) return std::to_string(size / (1024 * 1024)) + "MiB";
  if (size >= 1024) return std::to_string(size / 1024) + "KiB";
  return std::to_string(size) + "B";
}

// The stacks every row is read against, each doing the same work per iteration over its own
// connection.
struct Baseline {
  // Its name in the throughput rows and in the round-trip rows.
  std::string name;
  std::string round_trip_name;
  // Empty for a baseline of round trips alone.
  std::function<void(benchmark::State&, std::size_t)> throughput;
  std::function<void(benchmark::State&, std::size_t)> round_trip;
  // The smallest round trip it runs: below it, it reads as another anchor does.
  std::size_t smallest = 0;
};

// What a TCP link on `fd` would take for its MTU, so for one receive buffer.
std::size_t tcp_link_mtu(int fd) { return links::tcp_mtu(false, links::read_tcp_mss(fd)); }

std::vector<Baseline> baselines() {
  return {
      {"tcp-plain", "tcp-plain", plain_throughput, plain_round_trip},
      {"", "tcp-epoll", nullptr, [](benchmark::State& state, std::size_t size) { polled_round_trip(state, size); }},
      {"", "tcp-epoll-mtu", nullptr,
       [](benchmark::State& state, std::size_t size) { polled_round_trip(state, size, tcp_link_mtu); }, 64 * 1024},
#ifdef QUREL_BENCH_ZMQ
      {"zmq-pubsub", "zmq-reqrep", zmq_throughput, zmq_round_trip},
#endif
  };
}

const bool registered = [] {
  for (const std::size_t size : {std::size_t{8}, std::size_t{1024}, std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
    const std::string prefix = "e2e/throughput/" + size_name(size) + "/";
    for (const Baseline& baseline : baselines()) {
      if (!baseline.throughput) continue;
      add(prefix + baseline.name, [run = baseline.throughput, size](benchmark::State& state) { run(state, size); });
    }
    for (const Row& row : paths_over_tcp()) {
      if (size > row.largest || !row.throughput) continue;
      add(prefix + row.name, [make = row.make, size](benchmark::State& state) { path_throughput(state, make, size); });
      for (const Baseline& baseline : baselines()) {
        if (!baseline.throughput) continue;
        compare("throughput " + size_name(size) + " " + row.name + " / " + baseline.name, prefix + row.name,
                prefix + baseline.name, Compare::Rate);
      }
    }
    // QUIC's streams read against TLS, both through the managers of the same run.
    compare("throughput " + size_name(size) + " manager-quic / manager-tls", prefix + "manager-quic",
            prefix + "manager-tls", Compare::Rate);
  }
  for (const std::size_t size : {std::size_t{8}, std::size_t{64 * 1024}}) {
    const std::string prefix = "e2e/round-trip/" + size_name(size) + "/";
    for (const Baseline& baseline : baselines()) {
      if (size < baseline.smallest) continue;
      add(prefix + baseline.round_trip_name,
          [run = baseline.round_trip, size](benchmark::State& state) { run(state, size); });
    }
    for (const Row& row : paths_over_tcp()) {
      if (size > row.largest || !row.round_trip) continue;
      add(prefix + row.name, [make = row.make, size](benchmark::State& state) { path_round_trip(state, make, size); });
      for (const Baseline& baseline : baselines()) {
        if (size < baseline.smallest) continue;
        compare("round trip " + size_name(size) + " " + row.name + " / " + baseline.round_trip_name, prefix + row.name,
                prefix + baseline.round_trip_name, Compare::Cost);
        // The mean carries the tail: a late echo waits for the benchmark's thread to wake. The
        // median is the round trip most messages see; "delivered" ends it where the receiving
        // thread has the echo (the near handler here, the reading benchmark thread in the
        // anchors), without the hand-off to the benchmark's thread that only the rows pay.
        compare_counter("p50 round trip " + size_name(size) + " " + row.name + " / " + baseline.round_trip_name,
                        prefix + row.name, prefix + baseline.round_trip_name, "p50_us", Compare::Cost);
        compare_counter("delivered p50 round trip " + size_name(size) + " " + row.name + " / " +
                            baseline.round_trip_name,
                        prefix + row.name, prefix + baseline.round_trip_name, "delivered_p50_us", Compare::Cost);
      }
    }
  }
#ifdef QUREL_NODE_PEER
  add("e2e/fairness/round-trip-8B/idle", [](benchmark::State& state) { fairness_round_trip(state, false); });
  add("e2e/fairness/round-trip-8B/flooded", [](benchmark::State& state) { fairness_round_trip(state, true); });
  compare("fairness: round trip 8B while another peer floods / idle", "e2e/fairness/round-trip-8B/flooded",
          "e2e/fairness/round-trip-8B/idle", Compare::Cost);
  add("e2e/fairness/round-trip-8B/idle-default-workers",
      [](benchmark::State& state) { fairness_round_trip(state, false, {}); });
  add("e2e/fairness/round-trip-8B/flooded-default-workers",
      [](benchmark::State& state) { fairness_round_trip(state, true, {}); });
  compare("fairness: round trip 8B while another peer floods / idle, default receive workers",
          "e2e/fairness/round-trip-8B/flooded-default-workers", "e2e/fairness/round-trip-8B/idle-default-workers",
          Compare::Cost);
  add("e2e/fairness/flood/alone", [](benchmark::State& state) { fairness_flood(state, false); });
  add("e2e/fairness/flood/beside-round-trips", [](benchmark::State& state) { fairness_flood(state, true); });
  compare("fairness: flood beside round trips / alone", "e2e/fairness/flood/beside-round-trips",
          "e2e/fairness/flood/alone", Compare::Rate);
#endif
  for (const Row& row : saturated_paths()) {
    const std::string prefix = "e2e/fairness/" + row.name + "/round-trip-8B/";
    add(prefix + "idle", [make = row.make](benchmark::State& state) { round_trip_beside_a_flood(state, make, false); });
    add(prefix + "flooded", [make = row.make](benchmark::State& state) { round_trip_beside_a_flood(state, make, true); });
    compare("fairness: round trip 8B while another " + row.name + " path floods / idle (goal <= 3)",
            prefix + "flooded", prefix + "idle", Compare::Cost);
    compare_counter("fairness: p50 round trip 8B while another " + row.name + " path floods / idle (goal <= 3)",
                    prefix + "flooded", prefix + "idle", "p50_us", Compare::Cost);
  }
  const std::string udp_anchor = "e2e/udp/256B/link";
  add(udp_anchor, bare_udp);
  for (const Row& row : paths_over_udp()) {
    const std::string name = "e2e/udp/256B/" + row.name;
    add(name, [make = row.make](benchmark::State& state) { path_udp(state, make); });
    compare("udp 256B " + row.name + " / bare link", name, udp_anchor, Compare::Rate);
  }
  return true;
}();

}  // namespace
