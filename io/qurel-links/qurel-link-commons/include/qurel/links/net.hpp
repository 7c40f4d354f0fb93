// Network-interface helpers: the machine's interfaces with their flags and IP addresses (read
// from the operating system with getifaddrs), the address selections the links and the
// runtime make from them, and binding a socket to one interface.
// Every query has two forms: one over the system's interfaces and one over a given
// InterfaceList, so the selection rules can be exercised on any list. The system forms of
// get_interface_names_by_addr, get_local_addresses and get_multicast_interfaces read the
// interfaces once per process; the others read them afresh on each call.
// Thread safety: every function may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ts/netfwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::links::net {

using IpAddr = asio::ip::address;

struct Interface {
  std::string name;
  std::uint32_t index = 0;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool multicast = false;
  // In the order the system lists them; may be empty.
  std::vector<IpAddr> addresses;
};

// Interfaces in the order the system lists them.
using InterfaceList = std::vector<Interface>;

// The system's interfaces, read now. Errors: the system query failed ("getifaddrs: ...").
QResult<InterfaceList> read_interfaces();
// The system's interfaces as read on the first call.
const QResult<InterfaceList>& cached_interfaces();

// The names of the interfaces that carry `addr`: every name for an unspecified address; an
// IPv4-mapped IPv6 address is looked up as IPv4. Errors: the interfaces could not be read.
QResult<std::vector<std::string>> get_interface_names_by_addr(const IpAddr& addr);
std::vector<std::string> get_interface_names_by_addr(const InterfaceList& interfaces, const IpAddr& addr);

// The addresses of the interfaces that are up and running (only of `iface` when given),
// interface by interface. The result allows an error but the system form always gives a list
// (empty when the interfaces cannot be read).
QResult<std::vector<IpAddr>> get_local_addresses(std::optional<std::string_view> iface);
std::vector<IpAddr> get_local_addresses(const InterfaceList& interfaces, std::optional<std::string_view> iface);

// The IPv4 addresses (of `iface` only when given) without loopback and multicast ones.
std::vector<IpAddr> get_ipv4_ipaddrs(std::optional<std::string_view> iface);
std::vector<IpAddr> get_ipv4_ipaddrs(const InterfaceList& interfaces, std::optional<std::string_view> iface);

// The addresses (of `iface` only when given) in four groups, in this order: global IPv6
// (not loopback, multicast or link-local fe80::/10); public IPv4 (not loopback, multicast,
// link-local 169.254/16, broadcast or private 10/8, 172.16/12, 192.168/16); IPv6
// link-local; private IPv4. Empty when there are none or the interfaces cannot be read.
std::vector<IpAddr> get_ipv6_ipaddrs(std::optional<std::string_view> iface);
std::vector<IpAddr> get_ipv6_ipaddrs(const InterfaceList& interfaces, std::optional<std::string_view> iface);

// The unicast addresses of the interface `name`. Errors: "Interface {} not found",
// "Interface {} is not up", "Interface {} is not running", or the interfaces could not be read.
QResult<std::vector<IpAddr>> get_unicast_addresses_of_interface(std::string_view name);
QResult<std::vector<IpAddr>> get_unicast_addresses_of_interface(const InterfaceList& interfaces,
                                                                 std::string_view name);

// The unicast addresses of every multicast-capable interface, in interface order. Never fails.
std::vector<IpAddr> get_unicast_addresses_of_multicast_interfaces();
std::vector<IpAddr> get_unicast_addresses_of_multicast_interfaces(const InterfaceList& interfaces);

// The index of the interface that holds `addr`. Errors: "No interface found with address {}".
QResult<std::uint32_t> get_index_of_interface(const IpAddr& addr);
QResult<std::uint32_t> get_index_of_interface(const InterfaceList& interfaces, const IpAddr& addr);

// The addresses of the active (up and running), non-loopback, multicast-capable interfaces;
// may be empty.
std::vector<IpAddr> get_multicast_interfaces();
std::vector<IpAddr> get_multicast_interfaces(const InterfaceList& interfaces);

// The first address of the interface `name`, or nothing when it has none. Errors: "Interface
// {} not found", or the interfaces could not be read.
QResult<std::optional<IpAddr>> get_interface(std::string_view name);
QResult<std::optional<IpAddr>> get_interface(const InterfaceList& interfaces, std::string_view name);

// Ties the socket to the interface `iface` (SO_BINDTODEVICE). Errors: the system refused
// ("bind socket {} to interface {}: No such device", ...). Where the platform has no such
// option, logs a warning and succeeds.
QResult<void> set_bind_to_device_tcp_socket(asio::basic_stream_socket<asio::ip::tcp>& socket, std::string_view iface);
QResult<void> set_bind_to_device_udp_socket(asio::basic_datagram_socket<asio::ip::udp>& socket,
                                            std::string_view iface);

}  // namespace qurel::links::net
