#include <qurel/links/resolve.hpp>
#include <qurel/links/tls/tls_addr.hpp>

#include <boost/asio/ip/address.hpp>

#include <cctype>

namespace qurel::links {

namespace {

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

QResult<std::string> get_tls_host(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(QError("Invalid TLS address"));
  }
  return std::string(address.substr(0, colon));
}

QResult<TlsServerName> get_tls_server_name(std::string_view address) {
  const std::string host = QTRY(get_tls_host(address));
  // An IPv6 literal is written in brackets in a locator; the name is the bare address.
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(bare, ec);
  if (!ec) {
    return TlsServerName{TlsServerName::Kind::IpAddress, ip.to_string()};
  }
  if (bare.size() == host.size() && is_dns_name(bare)) {
    return TlsServerName{TlsServerName::Kind::DnsName, std::string(bare)};
  }
  return std::unexpected(QERR("invalid TLS server name: {}", host));
}

asio::awaitable<QResult<SocketAddr>> get_tls_addr(std::string_view address) {
  const std::string text(address);
  QResult<std::vector<SocketAddr>> addrs = co_await get_socket_addrs(text);
  if (!addrs) {
    co_return std::unexpected(addrs.error());
  }
  if (addrs->empty()) {
    co_return std::unexpected(QERR("Couldn't resolve TLS locator address: {}", text));
  }
  co_return addrs->front();
}

}  // namespace qurel::links
