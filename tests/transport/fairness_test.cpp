// A fast sender beside the others: a peer written apart from the stack floods node_peer with
// valid batches back to back for 5 s, while a transport of this process has a message echoed
// every 10 ms and a third peer opens a transport in the middle of the flood. node_peer runs
// one receive worker, so every link's receive path, and its lease, shares the flooded worker:
// a loop that never gave its worker back would leave the echoes unanswered, the third peer
// without its first message, and the echoing transport to expire once the flood ends.
#include <qurel/config/config.hpp>
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/flooding_peer.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "node_peer_process.hpp"

namespace qurel::transport_scenarios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport::TransportUnicast;
using transport_test::block_on_net;
using transport_test::ManagerNode;

constexpr std::chrono::milliseconds kLease = 10s;
constexpr std::chrono::seconds kFlood = 5s;
// The longest an echo may take while the flood runs. In the sanitized build, on 8 cores with
// a load average of 20 to 27, the slowest of a run's 500 echoes took 22 to 31 ms, and 290 ms
// with builds running beside it (without the workers' turn budget, the third one already
// waited for the whole flood); the bound leaves a margin for a busier machine and is still a
// tenth of the lease.
constexpr std::chrono::milliseconds kEchoBound = 1s;

struct FairnessRow {
  std::string name;
  std::string listen;
};

void PrintTo(const FairnessRow& row, std::ostream* out) { *out << row.name; }

class Fairness : public ::testing::TestWithParam<FairnessRow> {};

// A node of this process opening a transport to `to`, with its recording handler.
struct Opened {
  ManagerNode node;
  TransportUnicast transport;
  std::shared_ptr<transport_test::RecordingPeerHandler> handler;

  ~Opened() { block_on_net(node.manager.close()); }
};

std::unique_ptr<Opened> open_node(const protocol::EndPoint& to) {
  config::Config c;
  c.transport.shared_memory.enabled = false;
  c.transport.link.tx.lease = static_cast<std::uint64_t>(kLease.count());
  ManagerNode node = transport_test::make_manager_node(c).value();
  QResult<TransportUnicast> opened = block_on_net(node.manager.open_transport_unicast(to));
  if (!opened) {
    ADD_FAILURE() << opened.error();
    block_on_net(node.manager.close());
    return nullptr;
  }
  auto handler = transport_test::recording_handler(*opened);
  return std::unique_ptr<Opened>(new Opened{std::move(node), std::move(*opened), std::move(handler)});
}

// Sends an 'E' message and waits for its echo (the handler's n-th message); how long it took,
// or nothing when none came within `patience`.
std::optional<Clock::duration> echo(Opened& side, std::size_t n, std::chrono::milliseconds patience) {
  message::NetworkMessage msg = transport_test::push(8, protocol::Reliability::Reliable,
                                                     message::QoSType::default_qos(), 'E');
  const Clock::time_point start = Clock::now();
  if (!side.transport.schedule(msg).value_or(false)) return std::nullopt;
  if (!side.handler->wait_messages(n, patience)) return std::nullopt;
  return Clock::now() - start;
}

TEST_P(Fairness, AFloodingPeerStarvesNoOtherTransportOfTheNode) {
  const FairnessRow& row = GetParam();
  link_test::TempDir dir;
  std::string listen = row.listen;
  if (const auto at = listen.find("{dir}"); at != std::string::npos) listen.replace(at, 5, dir.path().string());
  NodePeer peer(dir, NodePeer::listening(kLease, listen), "(rx: (threads: 1))");
  ASSERT_TRUE(peer.process().started()) << peer.process().error();
  const std::optional<protocol::EndPoint> listened = peer.wait_ready();
  ASSERT_TRUE(listened.has_value());

  const std::unique_ptr<Opened> steady = open_node(*listened);
  ASSERT_NE(steady, nullptr);
  ASSERT_NE(steady->handler, nullptr);
  std::size_t echoes = 0;
  ASSERT_TRUE(echo(*steady, ++echoes, 10s).has_value());

  QResult<std::unique_ptr<transport_test::FloodingPeer>> flooding =
      transport_test::FloodingPeer::open(listened->as_str());
  ASSERT_TRUE(flooding.has_value()) << flooding.error();
  transport_test::FloodingPeer& flood = **flooding;
  flood.start();

  const Clock::time_point flood_start = Clock::now();
  Clock::duration slowest{};
  std::unique_ptr<Opened> late;
  Clock::duration late_took{};
  std::uint64_t flooded_by_half = 0;
  for (Clock::time_point tick = flood_start; Clock::now() - flood_start < kFlood; tick += 10ms) {
    const std::optional<Clock::duration> took = echo(*steady, ++echoes, kEchoBound);
    ASSERT_TRUE(took.has_value()) << "echo " << echoes << " unanswered within " << kEchoBound.count() << " ms, "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - flood_start).count()
                                  << " ms into the flood";
    slowest = std::max(slowest, *took);
    // Half way through, a third peer opens a transport and has its first message echoed.
    if (!late && Clock::now() - flood_start >= kFlood / 2) {
      const Clock::time_point start = Clock::now();
      late = open_node(*listened);
      ASSERT_NE(late, nullptr);
      ASSERT_TRUE(echo(*late, 1, 2s).has_value());
      late_took = Clock::now() - start;
      flooded_by_half = flood.batches();
    }
    std::this_thread::sleep_until(tick + 10ms);  // the steady transport's pace
  }
  const std::uint64_t flooded = flood.batches();
  EXPECT_TRUE(flood.stop()) << "the flooding peer's connection failed";
  RecordProperty("slowest_echo_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()));
  RecordProperty("flood_batches", static_cast<int>(flooded));
  EXPECT_LT(late_took, 2s);
  // The flood went on all along: in each half, many times the messages of the echoes. Its
  // rate falls with the machine's load (84 to 90 times the echoes' at a load average of 20 in
  // the sanitized build, far more on an idle machine), so the floor only rules out a flood that
  // stalled, which would leave the echoes nothing to compete with.
  EXPECT_GT(flooded_by_half * transport_test::FloodingPeer::kPushesPerBatch, 10 * echoes);
  EXPECT_GT((flooded - flooded_by_half) * transport_test::FloodingPeer::kPushesPerBatch, 10 * echoes);

  // Its lease held through the flood and after: the transport still echoes, nothing closed.
  ASSERT_TRUE(echo(*steady, ++echoes, 10s).has_value());
  EXPECT_EQ(steady->handler->closed_count(), 0);
  EXPECT_EQ(late->handler->closed_count(), 0);
  EXPECT_EQ(steady->handler->messages().size(), echoes);
}

INSTANTIATE_TEST_SUITE_P(Links, Fairness,
                         ::testing::Values(FairnessRow{"Tcp", "tcp/127.0.0.1:0"},
                                           FairnessRow{"UnixStream", "unixsock-stream/{dir}/n.sock"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qurel::transport_scenarios
