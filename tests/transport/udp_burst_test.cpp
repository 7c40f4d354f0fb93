// A message larger than a datagram crosses plain UDP as one burst of fragments, written back to
// back: the listener's socket must hold the whole burst while its receive loop catches up, or
// the kernel drops datagrams and the message with them. How much it holds is the host's to
// say (net.core.rmem_max caps what the listener asks for: 212,992 bytes on a stock host, about
// 23 datagrams): the larger burst is the listener's default room where the host grants it, and
// what the host grants where it grants less.
#include <qurel/links/udp/link_manager_unicast_udp.hpp>
#include <qurel/links/udp/udp_addrs.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <vector>

namespace qurel::transport_scenarios {
namespace {

using namespace std::chrono_literals;
using protocol::Reliability;

TEST(UdpListenerBurst, MessagesFragmentedIntoOneBurstArriveWholeRoundAfterRound) {
  auto made = transport_test::ManagerPair::create({.name = "Udp", .listen_endpoint = "udp/127.0.0.1:0"});
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto connected = (*made)->connect();
  ASSERT_TRUE(connected.has_value()) << connected.error();
  const auto received = transport_test::recording_handler(connected->second);
  ASSERT_NE(received, nullptr);
  // Reliable and blocking: the sender waits for batches rather than dropping a fragment
  // itself, so a loss can only be the receiving side's.
  const message::QoSType block(protocol::Priority::Data, protocol::CongestionControl::Block, false);
  struct Row {
    std::size_t size;
    int rounds;
  };
  // 7 datagrams of the UDP MTU, then 67 (more than the system's default buffer holds) or as
  // many as the host lets the listener's buffer hold, two kept spare for the fragments' headers.
  std::size_t rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0u);
  const std::size_t granted = std::min(links::kUdpListenerBurst * links::UDP_DEFAULT_MTU, rmem_max);
  const std::size_t burst = std::min<std::size_t>(600 * 1024, (granted / links::UDP_DEFAULT_MTU - 2) * (links::UDP_DEFAULT_MTU - 64));
  std::size_t sent = 0;
  for (const Row row : {Row{60 * 1024, 20}, Row{burst, 5}}) {
    for (int round = 0; round < row.rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << row.size << " bytes, round " << round);
      const std::vector<std::uint8_t> payload =
          transport_test::incompressible_bytes(row.size, static_cast<std::uint32_t>(sent));
      message::NetworkMessage msg = transport_test::push_with(payload, Reliability::Reliable, block);
      const QResult<bool> queued = connected->first.schedule(msg);
      ASSERT_TRUE(queued.has_value() && *queued);
      ASSERT_TRUE(received->wait_messages(++sent, 10s)) << "lost in the burst";
      EXPECT_TRUE(transport_test::push_payload(received->messages().back()) == payload);
    }
  }
}

}  // namespace
}  // namespace qurel::transport_scenarios
