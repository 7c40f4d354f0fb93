// Verbs shared by the engine tests: a test CA, server and client settings from config texts,
// endpoints on loopback, a connect with its accept, and waits with a deadline.
#pragma once

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/link_unicast.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/quic_common/quic_endpoint.hpp>
#include <qurel/links/quic_common/quic_params.hpp>
#include <qurel/test_pki/test_ca.hpp>
#include <qurel/test_support/eventually.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qurel::links::quic {

using namespace std::chrono_literals;

inline protocol::Parameters params(std::string text) { return protocol::Parameters::owned(std::move(text)); }

// How many streams of a kind the peer of `conn` lets it open (at most 8 tried).
inline int streams_allowed(QuicConn& conn, bool bidi) {
  int opened = 0;
  while (opened < 8 && (bidi ? conn.open_bidi_stream() : conn.open_uni_stream()).has_value()) ++opened;
  return opened;
}

inline std::string server_keys(const test_pki::IssuedCert& cert) {
  return "listen_private_key_raw=" + cert.key_pem + ";listen_certificate_raw=" + cert.chain_pem;
}

inline SocketAddr loopback(const std::string& ip = "127.0.0.1", std::uint16_t port = 0) {
  return SocketAddr{asio::ip::make_address(ip), port};
}

// The engine tests' wait (test_support::eventually): 5 s unless a test gives its own patience.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = 5s) {
  return test_support::eventually(done, patience);
}

// Whether `link` can still carry a byte to nobody in particular: false once its
// connection is closed.
inline bool writable(link_test::TestRuntime& rt, LinkUnicastTrait& link) {
  const std::uint8_t byte = 1;
  return rt.block_on(link.write_all({&byte, 1}, 0)).has_value();
}

// The listener's end of `from`, as `receiver` gets it: a QUIC listener sees the stream at its
// first byte, which this writes and reads back.
inline LinkUnicast accepted_at_first_byte(link_test::TestRuntime& rt, const LinkUnicast& from,
                                          NewLinkReceiver& receiver) {
  std::uint8_t first = 42;
  EXPECT_TRUE(rt.block_on(from->write_all({&first, 1}, 0)).has_value());
  std::optional<LinkUnicast> link = rt.block_on(receiver.recv());
  EXPECT_TRUE(link.has_value());
  if (!link) throw std::runtime_error("no link accepted");
  first = 0;
  EXPECT_TRUE(rt.block_on((*link)->read_exact({&first, 1}, 0)).has_value());
  EXPECT_EQ(first, 42);
  return *link;
}

class EngineFixture : public ::testing::Test {
 protected:
  template <class T>
  T ok(QResult<T> result) {
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  ServerRole role(const std::string& config, std::vector<std::string> alpn = {"qurel"}, EngineSettings settings = {},
                  bool secure = true) {
    return ServerRole{ok(rt_.block_on(TlsServerConfig::create(params(config), secure))), std::move(alpn), settings};
  }
  ServerRole default_role(std::vector<std::string> alpn = {"qurel"}, EngineSettings settings = {}) {
    return role(server_keys(server_cert_), std::move(alpn), settings);
  }
  TlsClientConfig client_tls(const std::string& config, bool secure = true) {
    return ok(rt_.block_on(TlsClientConfig::create(params(config), secure)));
  }
  // Trusts the test CA.
  std::string trust() const { return "root_ca_certificate_raw=" + ca_.cert_pem(); }

  QuicEndpoint server(ServerRole role, const std::string& ip = "127.0.0.1") {
    return ok(QuicEndpoint::bind(loopback(ip), std::move(role)));
  }

  struct Connect {
    std::string host = "localhost";
    std::vector<std::string> alpn = {"qurel"};
    EngineSettings settings = {};
    std::string bind_ip = "";  // the remote's family unspecified address
  };

  // Connects from a new client endpoint to `to`.
  QResult<QuicConn> connect(const SocketAddr& to, const TlsClientConfig& tls, Connect how) {
    const std::string ip = !how.bind_ip.empty() ? how.bind_ip : (to.ip.is_v6() ? "::" : "0.0.0.0");
    QuicEndpoint client = ok(QuicEndpoint::bind(loopback(ip)));
    return rt_.block_on(client.connect(to, how.host, tls, std::move(how.alpn), how.settings));
  }
  QResult<QuicConn> connect(const QuicEndpoint& to, const TlsClientConfig& tls, Connect how) {
    return connect(to.local_addr(), tls, std::move(how));
  }
  QResult<QuicConn> connect(const QuicEndpoint& to, const TlsClientConfig& tls) { return connect(to, tls, Connect{}); }

  // The next accepted connection, or an error after `limit`.
  QResult<QuicConn> accept(QuicEndpoint& endpoint, std::chrono::milliseconds limit = 5s) {
    using namespace asio::experimental::awaitable_operators;
    return rt_.block_on([&]() -> asio::awaitable<QResult<QuicConn>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      auto result = co_await (endpoint.accept() || timer.async_wait(asio::use_awaitable));
      if (result.index() == 0) co_return std::get<0>(std::move(result));
      co_return std::unexpected(QError("no connection accepted"));
    }());
  }

  link_test::TestRuntime rt_;
  test_pki::TestCa ca_ = test_pki::TestCa::root();
  test_pki::IssuedCert server_cert_ = ca_.server();
};

}  // namespace qurel::links::quic
