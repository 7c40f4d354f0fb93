#include <qurel/links/net.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <net/if.h>

#include <string>
#include <vector>

namespace {

namespace asio = qurel::asio;
namespace net = qurel::links::net;
using net::Interface;
using net::InterfaceList;
using net::IpAddr;

IpAddr ip(const char* text) { return asio::ip::make_address(text); }

std::vector<IpAddr> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddr> out;
  for (auto* t : texts) out.push_back(ip(t));
  return out;
}

// A machine with loopback, two active interfaces, one down and one up but not running.
InterfaceList machine() {
  return {
      {.name = "lo", .index = 1, .up = true, .running = true, .loopback = true, .multicast = false,
       .addresses = ips({"127.0.0.1", "::1"})},
      {.name = "eth0", .index = 2, .up = true, .running = true, .loopback = false, .multicast = true,
       .addresses = ips({"192.168.1.5", "203.0.113.7", "fe80::1", "2001:db8::5", "169.254.3.3"})},
      {.name = "wlan0", .index = 3, .up = true, .running = true, .loopback = false, .multicast = true,
       .addresses = ips({"10.0.0.2", "2001:db8::9", "172.16.4.4", "198.51.100.1"})},
      {.name = "down0", .index = 4, .up = false, .running = false, .loopback = false, .multicast = true,
       .addresses = ips({"172.31.0.1"})},
      {.name = "cable0", .index = 5, .up = true, .running = false, .loopback = false, .multicast = false,
       .addresses = ips({"192.0.2.1"})},
      {.name = "bare0", .index = 6, .up = true, .running = true, .loopback = false, .multicast = false,
       .addresses = {}},
  };
}

TEST(NetSelection, Ipv6PreferenceGroupsGlobalV6ThenPublicV4ThenLinkLocalV6ThenPrivateV4) {
  EXPECT_EQ(net::get_ipv6_ipaddrs(machine(), std::nullopt),
            ips({"2001:db8::5", "2001:db8::9",                             // global IPv6
                 "203.0.113.7", "198.51.100.1", "192.0.2.1",              // public IPv4
                 "fe80::1",                                                // link-local IPv6
                 "192.168.1.5", "10.0.0.2", "172.16.4.4", "172.31.0.1"}));  // private IPv4
  EXPECT_EQ(net::get_ipv6_ipaddrs(machine(), "eth0"), ips({"2001:db8::5", "203.0.113.7", "fe80::1", "192.168.1.5"}));
  EXPECT_EQ(net::get_ipv6_ipaddrs(machine(), "nope"), std::vector<IpAddr>{});
}

TEST(NetSelection, AddressListsByRule) {
  auto m = machine();
  EXPECT_EQ(net::get_ipv4_ipaddrs(m, "eth0"), ips({"192.168.1.5", "203.0.113.7", "169.254.3.3"}));
  EXPECT_EQ(net::get_ipv4_ipaddrs(m, "lo"), std::vector<IpAddr>{});
  EXPECT_EQ(net::get_local_addresses(m, std::nullopt),
            ips({"127.0.0.1", "::1", "192.168.1.5", "203.0.113.7", "fe80::1", "2001:db8::5", "169.254.3.3",
                 "10.0.0.2", "2001:db8::9", "172.16.4.4", "198.51.100.1"}));  // no down0, no cable0
  EXPECT_EQ(net::get_local_addresses(m, "down0"), std::vector<IpAddr>{});
  EXPECT_EQ(net::get_multicast_interfaces(m),
            ips({"192.168.1.5", "203.0.113.7", "fe80::1", "2001:db8::5", "169.254.3.3", "10.0.0.2", "2001:db8::9",
                 "172.16.4.4", "198.51.100.1"}));  // active, not loopback, multicast
  EXPECT_EQ(net::get_unicast_addresses_of_multicast_interfaces(m).size(), 10u);  // down0 included
}

TEST(NetSelection, InterfaceNamesByAddress) {
  auto m = machine();
  EXPECT_EQ(net::get_interface_names_by_addr(m, ip("10.0.0.2")), std::vector<std::string>{"wlan0"});
  EXPECT_EQ(net::get_interface_names_by_addr(m, ip("::ffff:10.0.0.2")), std::vector<std::string>{"wlan0"});
  EXPECT_EQ(net::get_interface_names_by_addr(m, ip("0.0.0.0")).size(), m.size());
  EXPECT_EQ(net::get_interface_names_by_addr(m, ip("::")).size(), m.size());
  EXPECT_TRUE(net::get_interface_names_by_addr(m, ip("10.9.9.9")).empty());
}

TEST(NetSelection, LookupsByNameAndAddressReportWhatIsMissing) {
  auto m = machine();
  struct Case {
    const char* name;
    const char* error;  // "" when the lookup succeeds
  };
  const Case cases[] = {
      {.name = "eth0", .error = ""},
      {.name = "nope", .error = "Interface nope not found"},
      {.name = "down0", .error = "Interface down0 is not up"},
      {.name = "cable0", .error = "Interface cable0 is not running"},
  };
  for (const auto& c : cases) {
    auto addrs = net::get_unicast_addresses_of_interface(m, c.name);
    if (*c.error == '\0') {
      ASSERT_TRUE(addrs) << c.name;
      EXPECT_EQ(addrs->size(), 5u);
    } else {
      ASSERT_FALSE(addrs) << c.name;
      EXPECT_EQ(addrs.error().message(), c.error);
    }
  }
  EXPECT_EQ(net::get_index_of_interface(m, ip("2001:db8::9")), 3u);
  auto missing = net::get_index_of_interface(m, ip("10.9.9.9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No interface found with address 10.9.9.9");
  auto wlan = net::get_interface(m, "wlan0");
  ASSERT_TRUE(wlan);
  EXPECT_EQ(*wlan, std::optional<IpAddr>(ip("10.0.0.2")));
  auto bare = net::get_interface(m, "bare0");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, std::nullopt);
  auto unknown = net::get_interface(m, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Interface nope not found");
}

TEST(NetSystem, ReadsTheLoopbackInterfaceOfThisMachine) {
  auto interfaces = net::read_interfaces();
  ASSERT_TRUE(interfaces) << interfaces.error();
  EXPECT_EQ(net::get_index_of_interface(ip("127.0.0.1")), ::if_nametoindex("lo"));
  auto names = net::get_interface_names_by_addr(ip("127.0.0.1"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"lo"});
  auto missing = net::get_unicast_addresses_of_interface("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Interface nope not found");
}

TEST(NetSystem, BindsSocketsToAnInterfaceAndReportsAnUnknownOne) {
  asio::io_context io;
  asio::ip::udp::socket udp(io, asio::ip::udp::v4());
  asio::ip::tcp::socket tcp(io, asio::ip::tcp::v4());
  EXPECT_TRUE(net::set_bind_to_device_udp_socket(udp, "lo"));
  EXPECT_TRUE(net::set_bind_to_device_tcp_socket(tcp, "lo"));
  auto refused = net::set_bind_to_device_udp_socket(udp, "nope");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("to interface nope: No such device"), std::string::npos)
      << refused.error().message();
}

}  // namespace
