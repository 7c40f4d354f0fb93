// The scouting sockets' pure parts and the unicast socket, on loopback addresses: no datagram
// goes to a multicast group here (those tests run in a network namespace of their own).
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "orchestrator/scouting.hpp"

namespace qurel::net::runtime::scouting_sockets_test {
namespace {

IpAddr ip(std::string_view text) { return asio::ip::make_address(text); }

TEST(DatagramText, ShowsAtMost64BytesInHexWithTheLength) {
  const std::vector<std::uint8_t> scout = {0x01, 0x09, 0x07};
  EXPECT_EQ(datagram_text(scout), "3 bytes: 01 09 07");
  std::vector<std::uint8_t> long_one(100);
  for (std::size_t i = 0; i < long_one.size(); ++i) long_one[i] = static_cast<std::uint8_t>(i);
  const std::string text = datagram_text(long_one);
  EXPECT_TRUE(text.starts_with("100 bytes: 00 01 02")) << text;
  EXPECT_TRUE(text.ends_with(" 3e 3f ...")) << text;  // byte 63 is the last shown
  EXPECT_EQ(text.find(" 40"), std::string::npos) << text;
  EXPECT_EQ(datagram_text({}), "0 bytes: ");
}

TEST(DatagramBuffer, DecodesTheFrontOfTheBufferOnly) {
  DatagramBuffer buffer;
  ASSERT_EQ(buffer.space().size(), 65535u);
  const std::vector<std::uint8_t> scout = {0x01, 0x09, 0x05};
  std::copy(scout.begin(), scout.end(), buffer.space().begin());
  const auto msg = buffer.decode(3);
  ASSERT_TRUE(msg.has_value());
  const auto& decoded = std::get<message::Scout>(msg->body);
  EXPECT_TRUE(decoded.what.matches(protocol::WhatAmI::Router));
  EXPECT_FALSE(decoded.what.matches(protocol::WhatAmI::Peer));
  EXPECT_FALSE(buffer.decode(2).has_value());  // the role byte cut off
  EXPECT_FALSE(buffer.decode(0).has_value());
}

links::net::Interface iface(std::string name, bool loopback, std::vector<IpAddr> addresses) {
  static std::uint32_t index = 0;
  return links::net::Interface{.name = std::move(name),
                               .index = ++index,
                               .up = true,
                               .running = true,
                               .loopback = loopback,
                               .multicast = true,
                               .addresses = std::move(addresses)};
}

TEST(GetInterfaces, ResolvesAddressesAndNamesInOrderAndSkipsUnknownNames) {
  log::set_filter("info");
  const links::net::InterfaceList host = {iface("lo", true, {ip("127.0.0.1")}),
                                          iface("eth0", false, {ip("192.168.1.7"), ip("fe80::1")}),
                                          iface("empty0", false, {})};
  const links::net::InterfaceList loopback_only = {host[0]};
  struct Case {
    const char* name;
    std::string_view setting;
    const links::net::InterfaceList* interfaces;
    std::vector<IpAddr> expected;
    std::string_view logged;
  };
  const std::vector<Case> cases = {
      {.name = "a name, a comma, a space, an address",
       .setting = "eth0, 10.0.0.9",
       .interfaces = &host,
       .expected = {ip("192.168.1.7"), ip("10.0.0.9")},
       .logged = ""},
      {.name = "unknown name skipped",
       .setting = "nope,10.0.0.9",
       .interfaces = &host,
       .expected = {ip("10.0.0.9")},
       .logged = "Unable to find interface nope: "},
      {.name = "a name without address skipped",
       .setting = "empty0 ,::1",
       .interfaces = &host,
       .expected = {ip("::1")},
       .logged = "Unable to find interface empty0"},
      {.name = "auto preceded by a space is a name",
       .setting = " auto",
       .interfaces = &host,
       .expected = {},
       .logged = "Unable to find interface auto: "},
      {.name = "auto takes the multicast interfaces but loopback",
       .setting = "auto",
       .interfaces = &host,
       .expected = {ip("192.168.1.7"), ip("fe80::1")},
       .logged = ""},
      {.name = "auto without one is the unspecified IPv6 address",
       .setting = "auto",
       .interfaces = &loopback_only,
       .expected = {ip("::")},
       .logged = "Unable to find active, non-loopback multicast interface. Will use [::]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const log::CaptureSink log;
    EXPECT_EQ(get_interfaces(c.setting, *c.interfaces), c.expected);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged));
    }
  }
}

TEST(MatchingOctets, CountsTheSharedLeadingBytes) {
  struct Case {
    const char* addr;
    const char* local;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"192.168.1.7", "192.168.1.20", 3}, {"192.168.1.7", "10.0.0.5", 0}, {"127.1.0.5", "127.1.0.1", 3},
      {"127.1.0.5", "127.0.0.1", 1},      {"10.1.2.3", "10.1.2.3", 4},    {"fe80::1", "fe80::2", 15},
      {"::1", "::1", 16},
      // An IPv4 sender against an IPv6 address: compared over 4 bytes.
      {"0.0.0.0", "::1", 4}, {"0.0.1.0", "::1", 2},
      // An IPv6 sender against an IPv4 address: over 4 bytes, the sender's 16 when equal.
      {"::1", "0.0.0.0", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.addr, c.local));
    EXPECT_EQ(matching_octets(ip(c.addr), ip(c.local)), c.expected);
  }
}

int multicast_ttl(UdpSocket& socket) {
  int ttl = -1;
  socklen_t len = sizeof(ttl);
  EXPECT_EQ(::getsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
  return ttl;
}

TEST(UnicastScoutingSocket, BindsAnyPortNonBlockingWithTheTtl) {
  QResult<UdpSocket> socket = bind_ucast_port(ip("127.0.0.1"), 3);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  EXPECT_EQ(socket->local_endpoint().address(), ip("127.0.0.1"));
  EXPECT_NE(socket->local_endpoint().port(), 0);
  EXPECT_TRUE(socket->non_blocking());
  EXPECT_EQ(multicast_ttl(*socket), 3);
  // The IPv4 option is set on an IPv6 socket too.
  QResult<UdpSocket> v6 = bind_ucast_port(ip("::1"), 2);
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ(multicast_ttl(*v6), 2);
}

TEST(UnicastScoutingSocket, AnAddressNotOfThisHostFailsWithTheBindError) {
  const QResult<UdpSocket> socket = bind_ucast_port(ip("192.0.2.1"), 1);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().message(), "Unable to bind udp port 192.0.2.1:0");
  ASSERT_NE(socket.error().cause(), nullptr);
  EXPECT_EQ(socket.error().cause()->message(), "Cannot assign requested address");
}

TEST(MulticastScoutingSocket, AnAddressNotOfThisHostFailsWithTheBindError) {
  const QResult<UdpSocket> socket = bind_mcast_port(UdpEndpoint(ip("192.0.2.1"), 7446), {}, 1);
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().message(), "Unable to bind UDP port 192.0.2.1:7446");
  ASSERT_NE(socket.error().cause(), nullptr);
}

TEST(GetBestMatch, AnswersFromTheLongestPrefixAndTheLaterSocketOnATie) {
  std::vector<UdpSocket> sockets;
  for (const char* addr : {"127.0.0.1", "127.1.0.1"}) sockets.push_back(bind_ucast_port(ip(addr), 1).value());
  EXPECT_EQ(get_best_match(ip("127.1.0.5"), sockets), &sockets[1]);
  EXPECT_EQ(get_best_match(ip("127.0.0.9"), sockets), &sockets[0]);
  EXPECT_EQ(get_best_match(ip("10.0.0.1"), sockets), &sockets[1]);  // both score 0
  EXPECT_EQ(get_best_match(ip("::1"), sockets), &sockets[1]);
  // A socket whose address cannot be read is left out; none left gives nothing.
  sockets[1].close();
  EXPECT_EQ(get_best_match(ip("127.1.0.5"), sockets), &sockets[0]);
  sockets[0].close();
  EXPECT_EQ(get_best_match(ip("127.1.0.5"), sockets), nullptr);
  EXPECT_EQ(get_best_match(ip("127.1.0.5"), {}), nullptr);
}

}  // namespace
}  // namespace qurel::net::runtime::scouting_sockets_test
