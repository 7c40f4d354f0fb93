#include <qurel/links/net.hpp>

#include <qurel/log/log.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace qurel::links::net {

namespace {

bool wanted(const Interface& interface, std::optional<std::string_view> iface) {
  return !iface || interface.name == *iface;
}

std::optional<IpAddr> from_sockaddr(const sockaddr* address) {
  if (address == nullptr) {
    return std::nullopt;
  }
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return IpAddr(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(v6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
    return IpAddr(asio::ip::address_v6(bytes, v6->sin6_scope_id));
  }
  return std::nullopt;
}

// An IPv4-mapped IPv6 address as the IPv4 address it maps; any other address unchanged.
IpAddr unmapped(const IpAddr& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

bool same_address(const IpAddr& a, const IpAddr& b) {
  if (a.is_v6() && b.is_v6()) {
    return a.to_v6().to_bytes() == b.to_v6().to_bytes();  // scope ids aside
  }
  return a == b;
}

bool is_link_local_v4(const asio::ip::address_v4& a) { return (a.to_uint() & 0xFFFF0000u) == 0xA9FE0000u; }

bool is_private_v4(const asio::ip::address_v4& a) {
  const auto bits = a.to_uint();
  return (bits & 0xFF000000u) == 0x0A000000u     // 10/8
         || (bits & 0xFFF00000u) == 0xAC100000u  // 172.16/12
         || (bits & 0xFFFF0000u) == 0xC0A80000u;  // 192.168/16
}

template <class Keep>
std::vector<IpAddr> select(const InterfaceList& interfaces, std::optional<std::string_view> iface, Keep keep) {
  std::vector<IpAddr> out;
  for (const auto& interface : interfaces) {
    if (!wanted(interface, iface)) {
      continue;
    }
    for (const auto& addr : interface.addresses) {
      if (keep(interface, addr)) {
        out.push_back(addr);
      }
    }
  }
  return out;
}

const Interface* find(const InterfaceList& interfaces, std::string_view name) {
  auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const Interface& i) { return i.name == name; });
  return it == interfaces.end() ? nullptr : &*it;
}

template <class Socket>
QResult<void> bind_to_device(Socket& socket, std::string_view iface) {
  const auto fd = socket.native_handle();
#if defined(__linux__)
  const std::string name(iface);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
    return std::unexpected(sys_error(fmt::format("bind socket {} to interface {}", fd, iface),
                                     std::error_code(errno, std::generic_category())));
  }
#else
  QLOG(warn, "qurel::links::net", "Binding the socket {} to the interface {} is not supported on macOS, iOS, and Windows",
       fd, iface);
#endif
  return {};
}

}  // namespace

QResult<InterfaceList> read_interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return std::unexpected(sys_error("getifaddrs", std::error_code(errno, std::generic_category())));
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  InterfaceList interfaces;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) {
      continue;
    }
    Interface* interface = nullptr;
    for (auto& known : interfaces) {
      if (known.name == entry->ifa_name) {
        interface = &known;
      }
    }
    if (interface == nullptr) {
      interface = &interfaces.emplace_back();
      interface->name = entry->ifa_name;
      interface->index = ::if_nametoindex(entry->ifa_name);
      interface->up = (entry->ifa_flags & IFF_UP) != 0;
      interface->running = (entry->ifa_flags & IFF_RUNNING) != 0;
      interface->loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
      interface->multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
    }
    if (auto addr = from_sockaddr(entry->ifa_addr)) {
      interface->addresses.push_back(*addr);
    }
  }
  return interfaces;
}

const QResult<InterfaceList>& cached_interfaces() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& interfaces = *new QResult<InterfaceList>(read_interfaces());
  return interfaces;
}

QResult<std::vector<std::string>> get_interface_names_by_addr(const IpAddr& addr) {
  const auto& interfaces = cached_interfaces();
  if (!interfaces) {
    return std::unexpected(interfaces.error());
  }
  return get_interface_names_by_addr(*interfaces, addr);
}

std::vector<std::string> get_interface_names_by_addr(const InterfaceList& interfaces, const IpAddr& addr) {
  const IpAddr wanted_addr = unmapped(addr);
  std::vector<std::string> names;
  for (const auto& interface : interfaces) {
    const bool carries =
        wanted_addr.is_unspecified() || std::any_of(interface.addresses.begin(), interface.addresses.end(),
                                                     [&](const IpAddr& a) { return same_address(a, wanted_addr); });
    if (carries) {
      names.push_back(interface.name);
    }
  }
  return names;
}

QResult<std::vector<IpAddr>> get_local_addresses(std::optional<std::string_view> iface) {
  const auto& interfaces = cached_interfaces();
  if (!interfaces) {
    return std::vector<IpAddr>{};
  }
  return get_local_addresses(*interfaces, iface);
}

std::vector<IpAddr> get_local_addresses(const InterfaceList& interfaces, std::optional<std::string_view> iface) {
  return select(interfaces, iface, [](const Interface& i, const IpAddr&) { return i.up && i.running; });
}

std::vector<IpAddr> get_ipv4_ipaddrs(std::optional<std::string_view> iface) {
  auto interfaces = read_interfaces();
  return interfaces ? get_ipv4_ipaddrs(*interfaces, iface) : std::vector<IpAddr>{};
}

std::vector<IpAddr> get_ipv4_ipaddrs(const InterfaceList& interfaces, std::optional<std::string_view> iface) {
  return select(interfaces, iface,
                [](const Interface&, const IpAddr& a) { return a.is_v4() && !a.is_loopback() && !a.is_multicast(); });
}

std::vector<IpAddr> get_ipv6_ipaddrs(std::optional<std::string_view> iface) {
  auto interfaces = read_interfaces();
  return interfaces ? get_ipv6_ipaddrs(*interfaces, iface) : std::vector<IpAddr>{};
}

std::vector<IpAddr> get_ipv6_ipaddrs(const InterfaceList& interfaces, std::optional<std::string_view> iface) {
  auto v6 = [](const IpAddr& a) { return a.is_v6() && !a.is_loopback() && !a.is_multicast(); };
  auto v4 = [](const IpAddr& a) { return a.is_v4() && !a.is_loopback() && !a.is_multicast(); };
  auto global_v6 = select(interfaces, iface, [&](const Interface&, const IpAddr& a) {
    return v6(a) && !a.to_v6().is_link_local();
  });
  auto public_v4 = select(interfaces, iface, [&](const Interface&, const IpAddr& a) {
    if (!v4(a)) {
      return false;
    }
    const auto a4 = a.to_v4();
    return !is_link_local_v4(a4) && a4 != asio::ip::address_v4::broadcast() && !is_private_v4(a4);
  });
  auto link_local_v6 = select(interfaces, iface, [&](const Interface&, const IpAddr& a) {
    return v6(a) && a.to_v6().is_link_local();
  });
  auto private_v4 = select(interfaces, iface, [&](const Interface&, const IpAddr& a) {
    return v4(a) && is_private_v4(a.to_v4());
  });
  std::vector<IpAddr> out = std::move(global_v6);
  out.insert(out.end(), public_v4.begin(), public_v4.end());
  out.insert(out.end(), link_local_v6.begin(), link_local_v6.end());
  out.insert(out.end(), private_v4.begin(), private_v4.end());
  return out;
}

QResult<std::vector<IpAddr>> get_unicast_addresses_of_interface(std::string_view name) {
  auto interfaces = QTRY(read_interfaces());
  return get_unicast_addresses_of_interface(interfaces, name);
}

QResult<std::vector<IpAddr>> get_unicast_addresses_of_interface(const InterfaceList& interfaces,
                                                                 std::string_view name) {
  const Interface* interface = find(interfaces, name);
  if (interface == nullptr) {
    return std::unexpected(QERR("Interface {} not found", name));
  }
  if (!interface->up) {
    return std::unexpected(QERR("Interface {} is not up", name));
  }
  if (!interface->running) {
    return std::unexpected(QERR("Interface {} is not running", name));
  }
  std::vector<IpAddr> out;
  std::copy_if(interface->addresses.begin(), interface->addresses.end(), std::back_inserter(out),
               [](const IpAddr& a) { return !a.is_multicast(); });
  return out;
}

std::vector<IpAddr> get_unicast_addresses_of_multicast_interfaces() {
  auto interfaces = read_interfaces();
  return interfaces ? get_unicast_addresses_of_multicast_interfaces(*interfaces) : std::vector<IpAddr>{};
}

std::vector<IpAddr> get_unicast_addresses_of_multicast_interfaces(const InterfaceList& interfaces) {
  return select(interfaces, std::nullopt,
                [](const Interface& i, const IpAddr& a) { return i.multicast && !a.is_multicast(); });
}

QResult<std::uint32_t> get_index_of_interface(const IpAddr& addr) {
  auto interfaces = QTRY(read_interfaces());
  return get_index_of_interface(interfaces, addr);
}

QResult<std::uint32_t> get_index_of_interface(const InterfaceList& interfaces, const IpAddr& addr) {
  for (const auto& interface : interfaces) {
    for (const auto& a : interface.addresses) {
      if (same_address(a, addr)) {
        return interface.index;
      }
    }
  }
  return std::unexpected(QERR("No interface found with address {}", addr.to_string()));
}

std::vector<IpAddr> get_multicast_interfaces() {
  const auto& interfaces = cached_interfaces();
  return interfaces ? get_multicast_interfaces(*interfaces) : std::vector<IpAddr>{};
}

std::vector<IpAddr> get_multicast_interfaces(const InterfaceList& interfaces) {
  return select(interfaces, std::nullopt, [](const Interface& i, const IpAddr&) {
    return i.up && i.running && !i.loopback && i.multicast;
  });
}

QResult<std::optional<IpAddr>> get_interface(std::string_view name) {
  auto interfaces = QTRY(read_interfaces());
  return get_interface(interfaces, name);
}

QResult<std::optional<IpAddr>> get_interface(const InterfaceList& interfaces, std::string_view name) {
  const Interface* interface = find(interfaces, name);
  if (interface == nullptr) {
    return std::unexpected(QERR("Interface {} not found", name));
  }
  if (interface->addresses.empty()) {
    return std::optional<IpAddr>();
  }
  return std::optional<IpAddr>(interface->addresses.front());
}

QResult<void> set_bind_to_device_tcp_socket(asio::ip::tcp::socket& socket, std::string_view iface) {
  return bind_to_device(socket, iface);
}

QResult<void> set_bind_to_device_udp_socket(asio::ip::udp::socket& socket, std::string_view iface) {
  return bind_to_device(socket, iface);
}

}  // namespace qurel::links::net
