// UDP multicast links with real traffic. Run only through run_in_netns.sh: every case checks
// that the process sits in a namespace whose only interface is the loopback one, and is
// skipped otherwise.
#include "../tests/udp_peer.hpp"

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/net.hpp>
#include <qurel/links/udp/link_manager_multicast_udp.hpp>
#include <qurel/links/udp/link_multicast_udp.hpp>
#include <qurel/links/udp/udp_addrs.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/ip/multicast.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

namespace qurel::links {
namespace {

using namespace udp_test;

protocol::EndPoint ep(std::string_view text) { return protocol::EndPoint::from_str(text).value(); }

bool only_loopback() {
  const auto interfaces = net::read_interfaces();
  return interfaces && interfaces->size() == 1 && interfaces->front().name == "lo";
}

class UdpMulticast : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!only_loopback()) {
      GTEST_SKIP() << "needs a network namespace with only the loopback interface (run_in_netns.sh)";
    }
  }
  // A port nothing uses, for the group: the namespace is the test's own, so ports below the
  // ephemeral range are free. An ephemeral one (a closed probe's) could be handed again to the
  // link's own unicast socket, bound before the group's, and the group's bind would then fail.
  std::uint16_t free_port() {
    static std::uint16_t next = 20000;
    return next++;
  }
  QResult<LinkMulticast> open(const std::string& endpoint) { return rt_.block_on(manager_.new_link(ep(endpoint))); }
  std::string open_error(const std::string& endpoint) {
    QResult<LinkMulticast> link = open(endpoint);
    EXPECT_FALSE(link.has_value()) << endpoint;
    return link ? std::string("opened") : link.error().message();
  }
  // The next datagram another socket sent, with its sender.
  std::optional<std::pair<std::vector<std::uint8_t>, Locator>> read(const LinkMulticast& link) {
    std::vector<std::uint8_t> buffer(65536);
    auto got = rt_.block_on(within(link->read(buffer)));
    if (!got || !*got) {
      return std::nullopt;
    }
    buffer.resize((*got)->size);
    return std::pair{std::move(buffer), (*got)->from};
  }

  link_test::TestRuntime rt_{4};
  LinkManagerMulticastUdp manager_;
};

TEST_F(UdpMulticast, OwnDatagramsAreNeverReadOthersAreWithTheirSender) {
  for (const char* options : {"#iface=127.0.0.1", ""}) {
    const std::uint16_t port = free_port();
    const LinkMulticast link = open(fmt::format("udp/224.0.0.224:{}{}", port, options)).value();
    auto& udp = dynamic_cast<LinkMulticastUdp&>(link.get());
    // Without iface only the loopback address exists, and it is never chosen.
    EXPECT_EQ(udp.unicast_addr().ip, asio::ip::make_address(*options ? "127.0.0.1" : "0.0.0.0")) << options;
    EXPECT_NE(udp.unicast_addr().port, 0);
    EXPECT_EQ(link->get_src(), socket_addr_to_udp_locator(udp.unicast_addr()));
    EXPECT_EQ(link->get_dst().as_str(), fmt::format("udp/224.0.0.224:{}", port));
    EXPECT_EQ(link->get_mtu(), 9216);
    EXPECT_FALSE(link->is_reliable());
    EXPECT_EQ(link->get_auth_id(), LinkAuthId::udp());

    ASSERT_TRUE(rt_.block_on(link->write_all(bytes(32, 1))).has_value());
    Peer other(rt_.executor());
    other.send_to(bytes(48, 2), addr("224.0.0.224", port));
    const auto got = read(link);
    ASSERT_TRUE(got.has_value()) << options;
    EXPECT_EQ(got->first, bytes(48, 2)) << options;
    EXPECT_EQ(got->second, socket_addr_to_udp_locator(other.local()));
    EXPECT_TRUE(rt_.block_on(link->close()).has_value());
  }
}

// The link's sockets belong to the context that opened it; its reads wait on the reader's own
// context, so a reader is not held up while the opener's thread is busy.
TEST_F(UdpMulticast, ALinkIsReadWhileTheContextThatOpenedItIsBusy) {
  BusyContext opener;
  std::optional<LinkMulticast> link;
  std::future<std::optional<std::pair<std::vector<std::uint8_t>, Locator>>> reading;
  // A read that stalls then ends instead of hanging the test.
  const BusyContext::Releaser releaser{opener};

  const std::uint16_t port = free_port();
  link.emplace(opener.run(manager_.new_link(ep(fmt::format("udp/224.0.0.224:{}#iface=127.0.0.1", port)))).value());
  opener.block();
  reading = std::async(std::launch::async, [&] { return read(*link); });
  // Time for the read to find nothing and wait.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  Peer other(rt_.executor());
  other.send_to(bytes(40, 5), addr("224.0.0.224", port));
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready) << "the read stalled";
  const auto got = reading.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, bytes(40, 5));
}

TEST_F(UdpMulticast, BindSetsTheUnicastAddress) {
  const std::uint16_t port = free_port();
  const std::uint16_t unicast_port = free_port();
  struct Case {
    std::string options;
    std::string unicast;
  };
  const Case cases[] = {
      {fmt::format("#bind=0.0.0.0:{}", unicast_port), fmt::format("0.0.0.0:{}", unicast_port)},
      {fmt::format("#bind=127.0.0.1:{};iface=nosuch0", unicast_port), fmt::format("127.0.0.1:{}", unicast_port)},
  };
  for (const Case& c : cases) {
    const LinkMulticast link = open(fmt::format("udp/224.0.0.224:{}{}", port, c.options)).value();
    EXPECT_EQ(to_string(dynamic_cast<LinkMulticastUdp&>(link.get()).unicast_addr()), c.unicast) << c.options;
    EXPECT_TRUE(rt_.block_on(link->close()).has_value());
  }
  const std::string mismatch = open_error(fmt::format("udp/224.0.0.224:{}#bind=[::1]:0", port));
  EXPECT_NE(mismatch.find(fmt::format("Protocols must match: Cannot bind to IPv6 [::1]:0 and join IPv4 224.0.0.224:{}", port)),
            std::string::npos)
      << mismatch;
}

TEST_F(UdpMulticast, AnIpv6GroupWithoutAnIpv6InterfaceAddressFails) {
  // Only ::1 here, which is never chosen: the unspecified address is on no interface.
  const std::uint16_t port = free_port();
  const std::string error = open_error(fmt::format("udp/[ff02::1]:{}", port));
  EXPECT_NE(error.find(fmt::format("[ff02::1]:{}: No interface found with address ::", port)), std::string::npos)
      << error;
}

TEST_F(UdpMulticast, ExtraGroupsAreJoinedAndAMalformedOneFailsTheGroup) {
  const std::uint16_t port = free_port();
  const LinkMulticast link =
      open(fmt::format("udp/224.0.0.224:{}#iface=127.0.0.1;join=224.0.0.225|224.0.0.226", port)).value();
  Peer other(rt_.executor());
  std::uint8_t seed = 0;
  for (const char* group : {"224.0.0.224", "224.0.0.225", "224.0.0.226"}) {
    other.send_to(bytes(8, ++seed), addr(group, port));
    const auto got = read(link);
    ASSERT_TRUE(got.has_value()) << group;
    EXPECT_EQ(got->first, bytes(8, seed)) << group;
  }
  EXPECT_TRUE(rt_.block_on(link->close()).has_value());
  const std::string malformed =
      open_error(fmt::format("udp/224.0.0.224:{}#iface=127.0.0.1;join=224.0.0.225|nonsense", free_port()));
  EXPECT_NE(malformed.find("invalid IPv4 address syntax: nonsense"), std::string::npos) << malformed;
}

TEST_F(UdpMulticast, TtlIsParsedAndSetOnTheUnicastSocket) {
  const std::string bad = open_error(fmt::format("udp/224.0.0.224:{}#iface=127.0.0.1;ttl=abc", free_port()));
  EXPECT_NE(bad.find("Can not parse TTL 'abc' to a u32: invalid digit found in string"), std::string::npos) << bad;
  const LinkMulticast link = open(fmt::format("udp/224.0.0.224:{}#iface=127.0.0.1;ttl=5", free_port())).value();
  int ttl = 0;
  socklen_t len = sizeof ttl;
  ASSERT_EQ(::getsockopt(dynamic_cast<LinkMulticastUdp&>(link.get()).unicast_handle(), IPPROTO_IP, IP_MULTICAST_TTL,
                         &ttl, &len),
            0);
  EXPECT_EQ(ttl, 5);
  EXPECT_TRUE(rt_.block_on(link->close()).has_value());
}

TEST_F(UdpMulticast, AfterCloseTheGroupIsNoLongerRead) {
  const std::uint16_t port = free_port();
  const LinkMulticast link = open(fmt::format("udp/224.0.0.224:{}#iface=127.0.0.1", port)).value();
  Peer other(rt_.executor());
  other.send_to(bytes(8, 1), addr("224.0.0.224", port));
  EXPECT_EQ(read(link).value().first, bytes(8, 1));
  ASSERT_TRUE(rt_.block_on(link->close()).has_value());
  other.send_to(bytes(8, 2), addr("224.0.0.224", port));
  // The socket still takes unicast datagrams on its port: this one, sent after the group's,
  // shows that the group's never arrived.
  other.send_to(bytes(8, 3), addr("127.0.0.1", port));
  EXPECT_EQ(read(link).value().first, bytes(8, 3));
}

TEST_F(UdpMulticast, ADatagramLongerThanTheReadBufferIsDroppedNeverCut) {
  log::set_filter("info,qurel::links::udp=debug");
  log::CaptureSink sink;
  const std::uint16_t port = free_port();
  const LinkMulticast link = open(fmt::format("udp/224.0.0.224:{}#iface=127.0.0.1", port)).value();
  Peer other(rt_.executor());
  other.send_to(bytes(9217, 1), addr("224.0.0.224", port));
  other.send_to(bytes(9216, 2), addr("224.0.0.224", port));
  std::vector<std::uint8_t> buffer(9216);
  const auto got = rt_.block_on(within(link->read(buffer)));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->size, 9216u);
  EXPECT_EQ(buffer, bytes(9216, 2));
  EXPECT_TRUE(sink.contains(fmt::format("Dropped a UDP datagram of 9217 bytes from {}", other.local())));
  log::reload_filter_from_env();
}

}  // namespace
}  // namespace qurel::links
