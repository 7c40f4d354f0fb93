// Transports that end by their lease: two nodes of this process behind a pausable TCP relay,
// and a node in a child process (node_peer) that the test stops with SIGSTOP.
#include <qurel/config/config.hpp>
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/test_support/child_process.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/tcp_relay.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node_peer_process.hpp"

namespace qurel::transport::lease_process_tests {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using message::QoSType;
using protocol::CongestionControl;
using protocol::Priority;
using protocol::Reliability;
using transport_test::block_on_net;

using transport_test::eventually;
using transport_test::ManagerNode;
using transport_test::ManagerPair;
using transport_test::ManagerPairRow;
using transport_test::Side;
using transport_scenarios::NodePeer;

// The link's end, "... expired after N milliseconds", is a debug line.
class DebugLog {
 public:
  DebugLog() { log::set_filter("debug"); }
  ~DebugLog() { log::reload_filter_from_env(); }
  bool contains(std::string_view text) const { return sink_.contains(text); }

 private:
  log::CaptureSink sink_;
};

// Closes a manager the test made on its own when the test ends, whichever way.
class ClosedAtEnd {
 public:
  explicit ClosedAtEnd(const ManagerNode& node) : node_(node) {}
  ~ClosedAtEnd() { block_on_net(node_.manager.close()); }
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

 private:
  const ManagerNode& node_;
};

config::Config with_lease(std::chrono::milliseconds lease) {
  config::Config c;
  c.transport.shared_memory.enabled = false;
  c.transport.link.tx.lease = static_cast<std::uint64_t>(lease.count());
  return c;
}

// A reliable Push at `priority` whose payload is `payload`.
message::NetworkMessage at_priority(std::vector<std::uint8_t> payload, std::uint8_t priority) {
  return transport_test::push_with(std::move(payload), Reliability::Reliable,
                                   QoSType(static_cast<Priority>(priority), CongestionControl::Block, false));
}

TEST(TransportLease, IdleTransportOutlivesThreeLeasesAndBothSidesExpireBehindAPausedRelay) {
  DebugLog log;
  const ManagerPairRow tcp{.name = "tcp",
                           .listen_endpoint = "tcp/127.0.0.1:0",
                           .configure = [](config::Config& c, Side, const std::filesystem::path&) {
                             c.transport.link.tx.lease = 500;
                           }};
  const auto pair = ManagerPair::create(tcp, {.relay = true}).value();
  QResult<std::pair<TransportUnicast, TransportUnicast>> connected = pair->connect();
  ASSERT_TRUE(connected.has_value()) << connected.error();
  auto& [b_side, a_side] = *connected;
  const auto a_peer = transport_test::recording_handler(a_side);
  const auto b_peer = transport_test::recording_handler(b_side);
  ASSERT_NE(a_peer, nullptr);
  ASSERT_NE(b_peer, nullptr);

  // Idle for three leases: the keep-alives hold it, and it still carries a message.
  std::this_thread::sleep_for(3 * 500ms + 100ms);
  EXPECT_EQ(pair->a().transports().size(), 1u);
  EXPECT_EQ(pair->b().transports().size(), 1u);
  EXPECT_EQ(a_peer->closed_count(), 0);
  EXPECT_EQ(b_peer->closed_count(), 0);
  message::NetworkMessage msg = transport_test::push(8);
  ASSERT_TRUE(b_side.schedule(msg).value_or(false));
  EXPECT_TRUE(a_peer->wait_messages(1));

  pair->relay()->pause();
  EXPECT_TRUE(a_peer->wait_closed(5s));
  EXPECT_TRUE(b_peer->wait_closed(5s));
  EXPECT_TRUE(eventually([&] { return pair->a().transports().empty() && pair->b().transports().empty(); }));
  EXPECT_TRUE(log.contains("expired after 500 milliseconds"));
  // Once each, also after a further lease.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(a_peer->closed_count(), 1);
  EXPECT_EQ(b_peer->closed_count(), 1);
}

TEST(TransportTwoProcesses, CarriesEveryPriorityAndFourMiBThenExpiresOnceThePeerStops) {
  // Long enough that a stall of either process on a loaded machine, with a 4 MiB message in
  // flight, does not expire the lease before the peer is stopped on purpose.
  constexpr std::chrono::milliseconds kLease = 5000ms;
  DebugLog log;
  link_test::TempDir dir;
  NodePeer peer(dir, NodePeer::listening(kLease));
  ASSERT_TRUE(peer.process().started()) << peer.process().error();
  const std::optional<protocol::EndPoint> listened = peer.wait_ready();
  ASSERT_TRUE(listened.has_value());
  const ManagerNode node = transport_test::make_manager_node(with_lease(kLease)).value();
  const ClosedAtEnd closing(node);
  QResult<TransportUnicast> opened = block_on_net(node.manager.open_transport_unicast(*listened));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(peer.process().read_line(), fmt::format("open {}", node.qid()));
  const auto handler = transport_test::recording_handler(*opened);
  ASSERT_NE(handler, nullptr);

  // Every priority, echoed: each comes back at its own priority and in order within it.
  constexpr std::uint8_t kPerPriority = 16;
  for (std::uint8_t i = 0; i < kPerPriority; ++i) {
    for (std::uint8_t p = 0; p < 8; ++p) {
      message::NetworkMessage msg = at_priority({'E', p, i}, p);
      ASSERT_TRUE(opened->schedule(msg).value_or(false));
    }
  }
  ASSERT_TRUE(handler->wait_messages(8 * kPerPriority));
  std::array<std::uint8_t, 8> next{};
  for (const message::NetworkMessage& echo : handler->messages()) {
    const std::vector<std::uint8_t> payload = transport_test::push_payload(echo);
    ASSERT_EQ(payload.size(), 3u);
    const std::uint8_t p = payload[1];
    ASSERT_LT(p, 8);
    EXPECT_EQ(static_cast<std::uint8_t>(echo.qos().priority()), p);
    EXPECT_EQ(payload[2], next[p]) << "priority " << int{p};
    next[p] = static_cast<std::uint8_t>(payload[2] + 1);
  }
  EXPECT_EQ(next, (std::array<std::uint8_t, 8>{16, 16, 16, 16, 16, 16, 16, 16}));

  // An 'A' is answered with how many messages the peer has received.
  message::NetworkMessage ask = at_priority({'A'}, 5);
  ASSERT_TRUE(opened->schedule(ask).value_or(false));
  ASSERT_TRUE(handler->wait_messages(8 * kPerPriority + 1));
  const std::vector<std::uint8_t> count = transport_test::push_payload(handler->messages().back());
  EXPECT_EQ(count, (std::vector<std::uint8_t>{8 * kPerPriority + 1, 0, 0, 0, 0, 0, 0, 0}));

  // 4 MiB there and back, intact and once.
  std::vector<std::uint8_t> big = transport_test::incompressible_bytes(4 * 1024 * 1024);
  big[0] = 'E';
  message::NetworkMessage large = at_priority(big, 5);
  ASSERT_TRUE(opened->schedule(large).value_or(false));
  ASSERT_TRUE(handler->wait_messages(8 * kPerPriority + 2, 60s));
  EXPECT_TRUE(transport_test::push_payload(handler->messages().back()) == big);

  ASSERT_TRUE(peer.process().signal(SIGSTOP));
  const auto stopped = Clock::now();
  ASSERT_TRUE(handler->wait_closed(kLease * 6));
  // The peer's last keep-alive left a quarter lease (the default count of 4) before it
  // stopped, or a little more on a loaded machine: an end much sooner is not the lease.
  EXPECT_GE(Clock::now() - stopped, kLease / 2);
  EXPECT_TRUE(log.contains("expired after 5000 milliseconds"));
  EXPECT_TRUE(eventually([&] { return node.transports().empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(handler->messages().size(), 8u * kPerPriority + 2);
  EXPECT_EQ(handler->closed_count(), 1);
}

TEST(TransportTwoProcesses, NodePeerRefusesABrokenConfigurationWithStatusOne) {
  const struct {
    std::string name;
    std::string json5;
  } rows[] = {
      {.name = "NotJson5", .json5 = "{ mode: "},
      {.name = "KeepAliveZero", .json5 = "{ transport: { link: { tx: { keep_alive: 0 } } } }"},
      {.name = "ListenerOfAProtocolNotAllowed",
       .json5 = "{ mode: 'peer', listen: { endpoints: ['udp/127.0.0.1:0'] }, transport: { link: { protocols: ['tcp'] },"
                " shared_memory: { enabled: false } } }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    link_test::TempDir dir;
    NodePeer peer(dir, row.json5);
    ASSERT_TRUE(peer.process().started()) << peer.process().error();
    EXPECT_FALSE(peer.wait_ready().has_value());
    EXPECT_EQ(peer.process().wait_exit(), 1);
  }
}

}  // namespace qurel::transport::lease_process_tests
