// Verbs shared by the TLS tests: a test CA, config texts, files, and a handshake between two
// contexts over a loopback TCP pair.
#pragma once

#include <qurel/link_test/temp_dir.hpp>
#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/tls/tls_certs.hpp>
#include <qurel/links/tls/tls_config.hpp>
#include <qurel/protocol/parameters.hpp>
#include <qurel/test_pki/test_ca.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

namespace qurel::links::tls_test {

inline protocol::Parameters params(std::string text) { return protocol::Parameters::owned(std::move(text)); }

// "listen_private_key_raw=...;listen_certificate_raw=..." for `cert`.
inline std::string server_keys(const test_pki::IssuedCert& cert) {
  return "listen_private_key_raw=" + cert.key_pem + ";listen_certificate_raw=" + cert.chain_pem;
}
inline std::string client_keys(const test_pki::IssuedCert& cert) {
  return "connect_private_key_raw=" + cert.key_pem + ";connect_certificate_raw=" + cert.chain_pem;
}

inline std::string write_file(const link_test::TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = (dir.path() / name).string();
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

struct HandshakeResult {
  boost::system::error_code client;
  boost::system::error_code server;
  // The client's common name as the server read it (empty without one).
  std::optional<std::string> client_cn;
};

class TlsFixture : public ::testing::Test {
 protected:
  template <class T>
  T ok(QResult<T> result) {
    EXPECT_TRUE(result.has_value()) << result.error();
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }
  TlsClientConfig client(std::string text) {
    return ok(rt_.block_on(TlsClientConfig::create(params(std::move(text)))));
  }
  TlsServerConfig server(std::string text) {
    return ok(rt_.block_on(TlsServerConfig::create(params(std::move(text)))));
  }
  std::string client_error(std::string text) {
    auto r = rt_.block_on(TlsClientConfig::create(params(std::move(text))));
    return r ? "no error" : r.error().message();
  }
  std::string server_error(std::string text) {
    auto r = rt_.block_on(TlsServerConfig::create(params(std::move(text))));
    return r ? "no error" : r.error().message();
  }

  // Connects over `ip` and runs both handshakes; `tweak` adjusts the client's SSL first.
  HandshakeResult handshake(const TlsClientConfig& c, const TlsServerConfig& s, const TlsServerName& name,
                            const std::string& ip = "127.0.0.1", std::function<void(SSL*)> tweak = {});

  link_test::TestRuntime rt_;
  test_pki::TestCa ca_ = test_pki::TestCa::root();
  link_test::TempDir dir_;
};

inline HandshakeResult TlsFixture::handshake(const TlsClientConfig& c, const TlsServerConfig& s,
                                             const TlsServerName& name, const std::string& ip,
                                             std::function<void(SSL*)> tweak) {
  return rt_.block_on([&]() -> asio::awaitable<HandshakeResult> {
    using namespace asio::experimental::awaitable_operators;
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address(ip), 0));
    asio::ssl::stream<tcp::socket> server_stream(tcp::socket(ex), *s.server_config);
    asio::ssl::stream<tcp::socket> client_stream(tcp::socket(ex), *c.client_config);
    co_await (acceptor.async_accept(server_stream.next_layer(), asio::use_awaitable) &&
              client_stream.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable));
    EXPECT_TRUE(c.prepare(client_stream.native_handle(), name).has_value());
    if (tweak) tweak(client_stream.native_handle());
    auto shake = [](asio::ssl::stream<tcp::socket>& stream,
                    asio::ssl::stream_base::handshake_type side) -> asio::awaitable<boost::system::error_code> {
      auto [ec] = co_await stream.async_handshake(side, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    };
    auto [server_done, client_done] = co_await (shake(server_stream, asio::ssl::stream_base::server) &&
                                                shake(client_stream, asio::ssl::stream_base::client));
    HandshakeResult out{client_done, server_done, std::nullopt};
    if (!out.server) {
      out.client_cn = get_client_cert_common_name(server_stream.native_handle()).value();
    }
    co_return out;
  }());
}

}  // namespace qurel::links::tls_test
