#include "router_probe.hpp"

#include "trust_store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace velko::core {

namespace asio = boost::asio;

namespace detail::router_probe {

using ProbeStream = router_select::ProbeStream;

// The probe's sockets, shared with the deadline's handler, which closes them.
struct ProbeIo {
  ProbeIo(const asio::any_io_executor& executor, asio::ssl::context& connector)
      : resolver(executor), stream(std::make_unique<ProbeStream>(executor, connector)) {}

  asio::ip::tcp::resolver resolver;
  std::unique_ptr<ProbeStream> stream;  // null once handed out
  bool expired = false;
};

std::string_view without_brackets(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') return name.substr(1, name.size() - 2);
  return name;
}

bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace detail::router_probe

namespace router_select {

using boost::system::error_code;

asio::ssl::context& tls_connector() {
  // Built once: every probe shares it, and it is never changed afterwards.
  static asio::ssl::context* const connector = [] {
    auto* context = new asio::ssl::context(asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // The cloud client's roots: requests and probes trust the same certificates.
    SSL_CTX_set1_cert_store(native, velko::core::detail::TrustStore::get().loaded());
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    return context;
  }();
  return *connector;
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return std::nullopt;
  return std::pair{std::string(host), std::string(port)};
}

bool is_ip_literal(std::string_view name) {
  const std::string text(detail::router_probe::without_brackets(name));
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!detail::router_probe::dns_label_char(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

asio::awaitable<std::expected<std::unique_ptr<ProbeStream>, error_code>> probe_candidate_with_connector(
    asio::ssl::context& connector, std::string server_name, std::string addr,
    std::chrono::steady_clock::time_point deadline) {
  using detail::router_probe::ProbeIo;
  const auto split = split_host_port(addr);
  if (!split) co_return std::unexpected(asio::error::host_not_found);
  const auto executor = co_await asio::this_coro::executor;
  auto io = std::make_shared<ProbeIo>(executor, connector);
  // One deadline for resolution, connect and handshake: it closes whatever is in progress.
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([io](error_code ec) {
    if (ec || !io->stream) return;
    io->expired = true;
    io->resolver.cancel();
    error_code ignored;
    io->stream->lowest_layer().close(ignored);
  });
  auto [resolved, addresses] =
      co_await io->resolver.async_resolve(split->first, split->second, asio::as_tuple(asio::use_awaitable));
  if (io->expired) co_return std::unexpected(asio::error::operation_aborted);
  if (resolved) co_return std::unexpected(resolved);
  error_code failure = asio::error::host_not_found;
  bool connected = false;
  for (const auto& entry : addresses) {
    auto& socket = io->stream->lowest_layer();
    error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
    if (io->expired) co_return std::unexpected(asio::error::operation_aborted);
    if (!ec) {
      connected = true;
      break;
    }
    failure = ec;
  }
  if (!connected) co_return std::unexpected(failure);
  SSL* ssl = io->stream->native_handle();
  if (is_ip_literal(server_name)) {
    const std::string ip(detail::router_probe::without_brackets(server_name));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
    SSL_set1_host(ssl, server_name.c_str());
  }
  auto [handshake] = co_await io->stream->async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
  if (io->expired) co_return std::unexpected(asio::error::operation_aborted);
  if (handshake) co_return std::unexpected(handshake);
  timer.cancel();
  co_return std::move(io->stream);
}

}  // namespace router_select
}  // namespace velko::core
