#include <qurel/link_test/fake_expiration_clock.hpp>
#include <qurel/link_test/ready_transfers.hpp>
#include <qurel/links/tls/link_unicast_tls.hpp>
#include <qurel/links/tls/tls_auth_id.hpp>
#include <qurel/links/tls/tls_locator_inspector.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/protocol/reliability.hpp>

#include <boost/asio/steady_timer.hpp>

#include <future>

#include "tls_fixture.hpp"
namespace qurel::links::tls_test {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::system_clock::time_point;
// Bytes distinct per batch and position.
std::vector<std::uint8_t> batch_bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
  return out;
}

const Instant kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

struct Pair {
  std::shared_ptr<LinkUnicastTls> client;
  std::shared_ptr<LinkUnicastTls> server;
};

class LinkUnicastTlsTest : public TlsFixture {
 protected:
  LinkUnicastTlsTest()
      : client_config_(client("root_ca_certificate_raw=" + ca_.cert_pem())),
        server_config_(server(server_keys(ca_.server()))) {}

  // A connected pair; the client side is watched when `expiration` is given.
  Pair connect(std::optional<Instant> expiration = std::nullopt, ExpirationClock clock = system_expiration_clock()) {
    return rt_.block_on([&]() -> asio::awaitable<Pair> {
      using namespace asio::experimental::awaitable_operators;
      using asio::ip::tcp;
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket accepted(ex);
      tcp::socket connecting(ex);
      co_await (acceptor.async_accept(accepted, asio::use_awaitable) &&
                connecting.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
      std::unique_ptr<TlsStream> server_stream = ok(make_tls_stream(std::move(accepted), *server_config_.server_config));
      std::unique_ptr<TlsStream> client_stream =
          ok(make_tls_stream(std::move(connecting), *client_config_.client_config));
      EXPECT_TRUE(client_config_.prepare(client_stream->native_handle(), get_tls_server_name("localhost:1").value()));
      auto [s, c] = co_await (tls_handshake(*server_stream, asio::ssl::stream_base::server) &&
                              tls_handshake(*client_stream, asio::ssl::stream_base::client));
      EXPECT_FALSE(s) << s.message();
      EXPECT_FALSE(c) << c.message();
      boost::system::error_code ec;
      const SocketAddr client_local = SocketAddr::from(client_stream->local_endpoint(ec));
      const SocketAddr server_local = SocketAddr::from(server_stream->local_endpoint(ec));
      Pair out;
      out.client = LinkUnicastTls::create(std::move(client_stream), client_local, server_local,
                                          LinkAuthId::tls("localhost"), expiration, std::move(clock));
      out.server = LinkUnicastTls::create(std::move(server_stream), server_local, client_local,
                                          LinkAuthId::tls(std::nullopt), std::nullopt);
      co_return out;
    }());
  }

  static asio::awaitable<std::string> send(std::shared_ptr<LinkUnicastTls> link, std::size_t count, std::uint8_t seed) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto bytes = batch_bytes(65000 + i, static_cast<std::uint8_t>(seed + i));
      QResult<void> written = co_await link->write_all(bytes, 0);
      if (!written) co_return written.error().message();
    }
    co_return std::string();
  }
  static asio::awaitable<std::string> receive(std::shared_ptr<LinkUnicastTls> link, std::size_t count,
                                              std::uint8_t seed) {
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::uint8_t> got(65000 + i);
      QResult<void> read = co_await link->read_exact(got, 0);
      if (!read) co_return read.error().message();
      if (got != batch_bytes(got.size(), static_cast<std::uint8_t>(seed + i))) co_return "batch corrupted";
    }
    co_return std::string();
  }

  // The end of the stream as `link` reads it: "eof" when read gives 0 and read_exact fails.
  std::string end_of_stream(LinkUnicastTls& link) {
    std::vector<std::uint8_t> buf(16);
    QResult<std::size_t> n = rt_.block_on(link.read(buf, 0));
    if (!n) return n.error().message();
    if (*n != 0) return "read " + std::to_string(*n) + " bytes";
    QResult<void> exact = rt_.block_on(link.read_exact(buf, 0));
    return exact ? "read_exact succeeded" : "eof";
  }

  TlsClientConfig client_config_;
  TlsServerConfig server_config_;
};

TEST_F(LinkUnicastTlsTest, ReadyTransfersCompleteOnTheCallingThread) {
  const Pair p = connect();
  link_test::expect_ready_transfers_complete_inline(*p.client, *p.server, rt_);
}

TEST_F(LinkUnicastTlsTest, BatchesGoBothWaysAtOnce) {
  const Pair p = connect();
  EXPECT_EQ(p.client->get_src(), p.server->get_dst());
  EXPECT_TRUE(p.client->get_src().as_str().starts_with("tls/127.0.0.1:"));
  EXPECT_EQ(p.client->get_auth_id(), LinkAuthId::tls("localhost"));
  EXPECT_GT(p.client->get_mtu(), 32000);
  EXPECT_LE(p.client->get_mtu(), 65495);
  EXPECT_FALSE(p.client->is_watched());
  using namespace asio::experimental::awaitable_operators;
  // One reader and one writer at once on each link.
  auto [a, b, c, d] =
      rt_.block_on([&]() -> asio::awaitable<std::tuple<std::string, std::string, std::string, std::string>> {
        co_return co_await (send(p.client, 8, 1) && receive(p.server, 8, 1) && send(p.server, 8, 100) &&
                            receive(p.client, 8, 100));
      }());
  for (const std::string& outcome : {a, b, c, d}) EXPECT_EQ(outcome, "");
}

TEST_F(LinkUnicastTlsTest, ConcurrentWritersNeverInterleaveTheirBatches) {
  const Pair p = connect();
  constexpr std::size_t kBatches = 20;
  constexpr std::size_t kSize = 40000;
  auto writer = [](std::shared_ptr<LinkUnicastTls> link, std::uint8_t seed) -> asio::awaitable<std::string> {
    const auto bytes = batch_bytes(kSize, seed);
    for (std::size_t i = 0; i < kBatches; ++i) {
      QResult<void> written = co_await link->write_all(bytes, 0);
      if (!written) co_return written.error().message();
    }
    co_return std::string();
  };
  auto reader = [](std::shared_ptr<LinkUnicastTls> link) -> asio::awaitable<std::string> {
    std::vector<std::uint8_t> got(kSize);
    for (std::size_t i = 0; i < 2 * kBatches; ++i) {
      QResult<void> read = co_await link->read_exact(got, 0);
      if (!read) co_return read.error().message();
      if (got != batch_bytes(kSize, 1) && got != batch_bytes(kSize, 2)) co_return "interleaved batch";
    }
    co_return std::string();
  };
  using namespace asio::experimental::awaitable_operators;
  auto [a, b, c] = rt_.block_on([&]() -> asio::awaitable<std::tuple<std::string, std::string, std::string>> {
    co_return co_await (writer(p.client, 1) && writer(p.client, 2) && reader(p.server));
  }());
  EXPECT_EQ(a, "");
  EXPECT_EQ(b, "");
  EXPECT_EQ(c, "");
}

TEST_F(LinkUnicastTlsTest, CloseEndsThePeersStreamAndLaterWrites) {
  const Pair p = connect();
  const auto bytes = batch_bytes(100, 3);
  ASSERT_TRUE(rt_.block_on(p.client->write_all(bytes, 0)));
  ASSERT_TRUE(rt_.block_on(p.client->close()));
  std::vector<std::uint8_t> got(100);
  ASSERT_TRUE(rt_.block_on(p.server->read_exact(got, 0)));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(end_of_stream(*p.server), "eof");
  EXPECT_EQ(end_of_stream(*p.server), "eof");
  const QResult<void> late = rt_.block_on(p.client->write_all(bytes, 0));
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message().starts_with("Write error on TLS link " + p.client->to_string() + ": "))
      << late.error().message();
  // The other direction still works until the server closes too.
  ASSERT_TRUE(rt_.block_on(p.server->write_all(bytes, 0)));
  ASSERT_TRUE(rt_.block_on(p.client->read_exact(got, 0)));
}

TEST_F(LinkUnicastTlsTest, ExpiryClosesTheLinkOnceAndALaterCloseReportsIt) {
  log::set_filter("info,qurel::links::tls=trace");
  log::CaptureSink logs;
  link_test::FakeExpirationClock clock(kNow);
  const Pair p = connect(kNow - 1s, clock.clock());
  EXPECT_TRUE(p.client->is_watched());
  // The expiry closed the client's sending side: the server reads the end.
  EXPECT_EQ(end_of_stream(*p.server), "eof");
  EXPECT_TRUE(rt_.block_on(p.client->close()).has_value());
  EXPECT_TRUE(logs.contains("remote certificate chain expired"));
  std::size_t closings = 0;
  for (const auto& line : logs.lines())
    closings += line.text.starts_with("Closing TLS link: " + p.client->to_string()) ? 1 : 0;
  EXPECT_EQ(closings, 1u);
  log::reload_filter_from_env();
}

TEST_F(LinkUnicastTlsTest, CloseFirstStopsTheWatcher) {
  log::CaptureSink logs;
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> sleeper_ended = ended->get_future();
  link_test::FakeExpirationClock clock(kNow);
  const Pair p = connect(kNow + 24h * 365, clock.blocking(ended));
  EXPECT_TRUE(rt_.block_on(p.client->close()).has_value());
  EXPECT_EQ(sleeper_ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(end_of_stream(*p.server), "eof");
  // A second close is harmless.
  EXPECT_TRUE(rt_.block_on(p.client->close()).has_value());
  EXPECT_FALSE(logs.contains("remote certificate chain expired"));
}

TEST_F(LinkUnicastTlsTest, ReleasedWatchedLinkEndsItsTask) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> sleeper_ended = ended->get_future();
  link_test::FakeExpirationClock clock(kNow);
  Pair p = connect(kNow + 24h * 365, clock.blocking(ended));
  p.client.reset();
  // A bound on a failure, not a pause: the task ends as the link goes.
  EXPECT_EQ(sleeper_ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(end_of_stream(*p.server), "eof");
}

TEST(TlsLocators, ReliabilityFollowsRelAndNothingIsMulticast) {
  auto loc = [](const char* text) { return protocol::Locator::from_str(text).value(); };
  EXPECT_EQ(TlsLocatorInspector::is_reliable(loc("tls/192.0.2.10:7447")), true);
  EXPECT_EQ(TlsLocatorInspector::is_reliable(loc("tls/192.0.2.10:7447?rel=0")), false);
  const QResult<bool> bad = TlsLocatorInspector::is_reliable(loc("tls/192.0.2.10:7447?rel=x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<protocol::InvalidReliability>());
  link_test::TestRuntime rt;
  EXPECT_EQ(rt.block_on(TlsLocatorInspector::is_multicast(loc("tls/224.0.0.1:7447"))), false);
  EXPECT_EQ(fmt::format("{}", TlsAuthId{}), "Common Name: None");
  EXPECT_EQ(fmt::format("{}", TlsAuthId{"robot"}), "Common Name: robot");
  EXPECT_EQ(TlsAuthId{"robot"}.to_link_auth_id(), LinkAuthId::tls("robot"));
}

}  // namespace
}  // namespace qurel::links::tls_test
