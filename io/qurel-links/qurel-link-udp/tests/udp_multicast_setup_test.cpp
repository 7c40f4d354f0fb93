// The multicast link's choices that need no traffic: the unicast socket's address over given
// interface lists, and endpoints that name no group. Traffic runs in tests-multicast/.
#include "udp_peer.hpp"

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/udp/link_manager_multicast_udp.hpp>

#include <gtest/gtest.h>

namespace qurel::links {
namespace {

using net::Interface;
using net::InterfaceList;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

InterfaceList interfaces() {
  return {
      Interface{.name = "lo", .index = 1, .up = true, .running = true, .loopback = true, .multicast = true,
                .addresses = {ip("127.0.0.1"), ip("::1")}},
      Interface{.name = "eth0", .index = 2, .up = true, .running = true, .loopback = false, .multicast = true,
                .addresses = {ip("fe80::1"), ip("192.0.2.10"), ip("192.0.2.11")}},
      Interface{.name = "eth1", .index = 3, .up = true, .running = true, .loopback = false, .multicast = false,
                .addresses = {ip("198.51.100.1")}},
  };
}

TEST(UdpMulticastLocalAddr, FollowsBindThenIfaceThenTheFirstMulticastInterface) {
  const SocketAddr v4_group = udp_test::addr("224.0.0.224", 7447);
  const SocketAddr v6_group = udp_test::addr("ff02::1", 7447);
  struct Case {
    const char* name;
    SocketAddr group;
    std::optional<std::string_view> bind;
    std::optional<std::string_view> iface;
    std::string expected;
  };
  const Case cases[] = {
      {"default", v4_group, std::nullopt, std::nullopt, "192.0.2.10:0"},
      {"default v6", v6_group, std::nullopt, std::nullopt, "[fe80::1]:0"},
      {"bind any keeps its port", v4_group, "0.0.0.0:5000", std::nullopt, "192.0.2.10:5000"},
      {"concrete bind ignores iface", v4_group, "127.0.0.1:6000", "nosuch0", "127.0.0.1:6000"},
      {"iface address", v4_group, std::nullopt, "203.0.113.9", "203.0.113.9:0"},
      {"iface name", v4_group, "0.0.0.0:7", "eth1", "198.51.100.1:7"},
      {"iface without the family", v6_group, std::nullopt, "eth1", "[fe80::1]:0"},
      {"bind error", v4_group, "here", std::nullopt, "error: invalid socket address syntax"},
      {"bind v6 group v4", v4_group, "[::1]:0", std::nullopt,
       "error: Protocols must match: Cannot bind to IPv6 [::1]:0 and join IPv4 224.0.0.224:7447"},
      {"bind v4 group v6", v6_group, "127.0.0.1:0", std::nullopt,
       "error: Protocols must match: Cannot bind to IPv4 127.0.0.1:0 and join IPv6 [ff02::1]:7447"},
      {"unknown iface", v4_group, std::nullopt, "nosuch0", "error: Interface nosuch0 not found"},
  };
  for (const Case& c : cases) {
    const QResult<SocketAddr> local = multicast_local_addr(c.group, c.bind, c.iface, interfaces());
    EXPECT_EQ(local ? to_string(*local) : "error: " + local.error().message(), c.expected) << c.name;
  }
  const InterfaceList loopback_only = {interfaces().front()};
  EXPECT_EQ(to_string(multicast_local_addr(v4_group, std::nullopt, std::nullopt, loopback_only).value()), "0.0.0.0:0");
  EXPECT_EQ(to_string(multicast_local_addr(v6_group, std::nullopt, std::nullopt, loopback_only).value()), "[::]:0");
}

TEST(UdpMulticastManager, AnEndpointWithoutAGroupFails) {
  link_test::TestRuntime rt;
  LinkManagerMulticastUdp manager;
  const QResult<LinkMulticast> link = rt.block_on(manager.new_link(protocol::EndPoint::from_str("udp/127.0.0.1:7447").value()));
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().message().starts_with(
      "Can not create a new UDP link bound to udp/127.0.0.1:7447: [No UDP multicast addresses available at "))
      << link.error();
  const QResult<LinkMulticast> dscp =
      rt.block_on(manager.new_link(protocol::EndPoint::from_str("udp/224.0.0.224:7447#dscp=x").value()));
  ASSERT_FALSE(dscp.has_value());
  EXPECT_EQ(dscp.error().message(), "Unknown DSCP argument: x");
}

}  // namespace
}  // namespace qurel::links
