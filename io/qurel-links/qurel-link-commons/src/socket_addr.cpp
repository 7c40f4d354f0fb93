#include <qurel/links/socket_addr.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>

namespace qurel::links {

SocketAddr SocketAddr::from(const asio::ip::tcp::endpoint& e) { return {e.address(), e.port()}; }
SocketAddr SocketAddr::from(const asio::ip::udp::endpoint& e) { return {e.address(), e.port()}; }
asio::ip::tcp::endpoint SocketAddr::tcp() const { return {ip, port}; }
asio::ip::udp::endpoint SocketAddr::udp() const { return {ip, port}; }

std::string ip_to_string(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    return ip.to_v4().to_string();
  }
  const asio::ip::address_v6 v6 = ip.to_v6();
  const auto bytes = v6.to_bytes();
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  if (v6.scope_id() != 0) {
    return fmt::format("{}%{}", text, v6.scope_id());
  }
  return text;
}

std::string to_string(const SocketAddr& addr) {
  if (addr.ip.is_v6()) {
    return fmt::format("[{}]:{}", ip_to_string(addr.ip), addr.port);
  }
  return fmt::format("{}:{}", ip_to_string(addr.ip), addr.port);
}

}  // namespace qurel::links

std::size_t std::hash<qurel::links::SocketAddr>::operator()(const qurel::links::SocketAddr& a) const noexcept {
  std::size_t h = std::hash<boost::asio::ip::address>()(a.ip);
  return h ^ (std::hash<std::uint16_t>()(a.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
