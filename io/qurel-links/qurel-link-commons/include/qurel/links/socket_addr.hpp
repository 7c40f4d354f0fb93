// SocketAddr: an IP address and a port, the key of listener tables and the address of both
// ends of a link. Its text form is "a.b.c.d:port" or "[v6%scope]:port" with a numeric scope
// (Asio prints interface names, which are not stable across machines).
// Thread safety: a plain value type.
#pragma once

#include <qurel/asio/fwd.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ts/netfwd.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qurel::links {

struct SocketAddr {
  asio::ip::address ip;
  std::uint16_t port = 0;

  // From and to TCP and UDP endpoints; callers include <boost/asio/ip/tcp.hpp> or
  // <boost/asio/ip/udp.hpp> to use them.
  static SocketAddr from(const asio::ip::basic_endpoint<asio::ip::tcp>& e);
  static SocketAddr from(const asio::ip::basic_endpoint<asio::ip::udp>& e);
  asio::ip::basic_endpoint<asio::ip::tcp> tcp() const;
  asio::ip::basic_endpoint<asio::ip::udp> udp() const;

  bool is_ipv6() const { return ip.is_v6(); }

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// The address alone: "a.b.c.d" or "v6%scope" (scope only when non-zero), no brackets.
std::string ip_to_string(const asio::ip::address& ip);
// "a.b.c.d:port" or "[v6%scope]:port".
std::string to_string(const SocketAddr& addr);
// Multicast: IPv4 224.0.0.0/4, IPv6 ff00::/8.
inline bool is_multicast(const asio::ip::address& ip) { return ip.is_multicast(); }

}  // namespace qurel::links

template <>
struct std::hash<qurel::links::SocketAddr> {
  std::size_t operator()(const qurel::links::SocketAddr& a) const noexcept;
};

template <>
struct fmt::formatter<qurel::links::SocketAddr> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::links::SocketAddr& a, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::links::to_string(a), ctx);
  }
};
