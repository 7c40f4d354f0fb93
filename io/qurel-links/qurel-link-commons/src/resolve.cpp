#include <qurel/links/resolve.hpp>
#include <qurel/protocol/parse_integer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <utility>

namespace qurel::links {

namespace {

// Splits "host:port" / "[v6]:port". Nothing when the shape or the port is wrong.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  const QResult<std::uint64_t> port = protocol::parse_integer(text.substr(colon + 1), {.max = 65535, .plus = false});
  if (!port) {
    return std::nullopt;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  const auto parts = split_host_port(text);
  if (!parts) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(parts->first, ec);
  if (ec) {
    return std::nullopt;
  }
  return SocketAddr{literal, parts->second};
}

asio::awaitable<QResult<std::vector<SocketAddr>>> get_socket_addrs(std::string_view address) {
  const auto parts = split_host_port(address);
  if (!parts) {
    co_return std::unexpected(QError("invalid socket address"));
  }
  if (const std::optional<SocketAddr> literal = parse_socket_addr(address)) {
    co_return std::vector<SocketAddr>{*literal};
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  // Empty flags: Asio's default (AI_ADDRCONFIG) would drop addresses the resolver returns.
  auto [ec, results] = co_await resolver.async_resolve(parts->first, std::to_string(parts->second),
                                                       asio::ip::resolver_base::flags(),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(QError(ec.message()));
  }
  std::vector<SocketAddr> out;
  for (const auto& entry : results) {
    out.push_back(SocketAddr::from(entry.endpoint()));
  }
  co_return out;
}

}  // namespace qurel::links
