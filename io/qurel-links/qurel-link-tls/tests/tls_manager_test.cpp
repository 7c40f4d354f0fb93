#include <qurel/link_test/fake_expiration_clock.hpp>
#include <qurel/links/link_errors.hpp>
#include <qurel/links/tls/link_manager_unicast_tls.hpp>
#include <qurel/links/tls/link_unicast_tls.hpp>
#include <qurel/log/capture_sink.hpp>

#include "tls_fixture.hpp"

namespace qurel::links::tls_test {
namespace {

using namespace std::chrono_literals;
using test_pki::TestCa;

class TlsManagerTest : public TlsFixture {
 protected:
  TlsManagerTest() {
    auto [sender, receiver] = make_new_link_channel();
    manager_ = std::make_shared<LinkManagerUnicastTls>(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  ~TlsManagerTest() override {
    for (const auto& endpoint : rt_.block_on(manager_->get_listeners())) {
      (void)rt_.block_on(manager_->del_listener(endpoint));
    }
  }

  // Listens on `where` with the test CA's server certificate and `extra` settings.
  Locator listen(const std::string& where = "tls/127.0.0.1:0", const std::string& extra = "",
                 const std::string& metadata = "") {
    const std::string text = where + (metadata.empty() ? "" : "?" + metadata) + "#" + server_keys(server_cert_) + extra;
    return ok(rt_.block_on(manager_->new_listener(protocol::EndPoint::from_str(text).value())));
  }
  // The endpoint of `locator` with a client config trusting the test CA, and `extra`.
  protocol::EndPoint dial(const Locator& locator, const std::string& extra = "") {
    return protocol::EndPoint::from_str(std::string(locator.as_str()) + "#root_ca_certificate_raw=" + ca_.cert_pem() +
                                        extra)
        .value();
  }
  QResult<LinkUnicast> connect(const protocol::EndPoint& endpoint) {
    return rt_.block_on(manager_->new_link(endpoint));
  }
  LinkUnicast accepted() {
    std::optional<LinkUnicast> link = rt_.block_on(receiver_->recv());
    EXPECT_TRUE(link.has_value());
    return *link;
  }
  // 0 when the peer ended the stream.
  std::size_t read_some(const LinkUnicast& link) {
    std::vector<std::uint8_t> buf(64);
    return ok(rt_.block_on(link->read(buf, 0)));
  }

  test_pki::IssuedCert server_cert_ = ca_.server("qurel-router");
  LinkManagerUnicast manager_;
  std::optional<NewLinkReceiver> receiver_;
};

TEST_F(TlsManagerTest, ListenerReportsItsBoundAddressAndLinksCarryIdentities) {
  const Locator locator = listen("tls/localhost:0", "", "rel=1");
  EXPECT_TRUE(locator.as_str().starts_with("tls/localhost:")) << locator.as_str();
  EXPECT_FALSE(locator.address().ends_with(":0"));
  EXPECT_EQ(locator.metadata().get("rel"), std::optional<std::string_view>("1"));
  const std::vector<EndPoint> listeners = rt_.block_on(manager_->get_listeners());
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_EQ(listeners[0].to_locator(), locator);
  EXPECT_TRUE(listeners[0].config().get("listen_private_key_raw").has_value());

  const LinkUnicast link = ok(connect(dial(locator)));
  EXPECT_EQ(link->get_auth_id(), LinkAuthId::tls("qurel-router"));
  const LinkUnicast server_side = accepted();
  EXPECT_EQ(server_side->get_auth_id(), LinkAuthId::tls(std::nullopt));
  EXPECT_EQ(server_side->get_src(), link->get_dst());
  EXPECT_EQ(link->get_src(), server_side->get_dst());
  ASSERT_TRUE(rt_.block_on(link->write_all(std::vector<std::uint8_t>{1, 2, 3}, 0)));
  std::vector<std::uint8_t> got(3);
  ASSERT_TRUE(rt_.block_on(server_side->read_exact(got, 0)));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(TlsManagerTest, MutualTlsGivesTheClientsNameAndRefusesClientsWithout) {
  const TestCa clients = TestCa::root("Client CA");
  const Locator locator = listen("tls/127.0.0.1:0", ";enable_mtls=true;root_ca_certificate_raw=" + clients.cert_pem());
  // Under TLS 1.3 the client may finish before the server refuses it: no link on the server.
  (void)connect(dial(locator, ";enable_mtls=true;" + client_keys(ca_.client("stranger"))));
  (void)connect(dial(locator));
  const LinkUnicast link = ok(connect(dial(locator, ";enable_mtls=true;" + client_keys(clients.client("robot-7")))));
  const LinkUnicast server_side = accepted();
  EXPECT_EQ(server_side->get_auth_id(), LinkAuthId::tls("robot-7"));
  EXPECT_EQ(server_side->get_dst(), link->get_src());
}

TEST_F(TlsManagerTest, ConnectErrorsComeBeforeWorkAndHideKeys) {
  const Locator locator = listen();
  const QResult<LinkUnicast> both = connect(dial(locator, ";enable_mtls=bad;iface=lo;bind=127.0.0.1:0"));
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(),
            "Using Config options `iface` and `bind` in conjunction is unsupported at this time iface \"bind\"");

  const QResult<LinkUnicast> secret = connect(dial(locator, ";connect_private_key_raw=SECRET;enable_mtls=maybe"));
  ASSERT_FALSE(secret.has_value());
  const std::string text = secret.error().to_string();
  EXPECT_NE(text.find("Unknown enable mTLS auth argument: maybe"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(locator.address())), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;

  const QResult<LinkUnicast> untrusted = rt_.block_on(manager_->new_link(locator.to_endpoint()));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().message().starts_with("Can not create a new TLS link bound to IpAddress(127.0.0.1): "))
      << untrusted.error().message();
  EXPECT_EQ(connect(protocol::EndPoint::from_str("tls/no-port").value()).error().message(), "Invalid TLS address");
}

TEST_F(TlsManagerTest, ARefusedServerCertificateSaysWhy) {
  const TestCa stranger = TestCa::root("Stranger");
  struct Case {
    const char* name;
    test_pki::IssuedCert served;
    bool trust_test_ca;
    const char* reason;
  };
  const Case cases[] = {
      {"unknown CA", stranger.server(), true, "unable to get local issuer certificate"},
      {"no CA configured", server_cert_, false, "unable to get local issuer certificate"},
      {"another name", ca_.issue({.common_name = "elsewhere", .dns_names = {"elsewhere.test"}}), true,
       "hostname mismatch"},
      {"expired", ca_.issue({.dns_names = {"localhost"}, .not_before = -48h, .not_after = -24h}), true,
       "certificate has expired"},
  };
  for (const Case& c : cases) {
    server_cert_ = c.served;
    const Locator locator = listen("tls/localhost:0");
    const QResult<LinkUnicast> refused =
        connect(c.trust_test_ca ? dial(locator) : protocol::EndPoint::from_str(locator.as_str()).value());
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(),
              fmt::format("Can not create a new TLS link bound to {}: certificate verify failed (SSL routines): {}",
                          get_tls_server_name("localhost:1").value(), c.reason))
        << c.name;
    ASSERT_TRUE(rt_.block_on(manager_->del_listener(locator.to_endpoint())).has_value()) << c.name;
  }
}

TEST_F(TlsManagerTest, SilentClientIsCutOffWithoutHoldingOthersUp) {
  log::CaptureSink logs;
  const Locator locator = listen("tls/127.0.0.1:0", ";tls_handshake_timeout_ms=5000");
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(std::string(locator.address().substr(10))));
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), port});
  // Another client meanwhile gets its link at once.
  const LinkUnicast link = ok(connect(dial(locator)));
  const LinkUnicast server_side = accepted();
  EXPECT_FALSE(logs.contains("Timeout during TLS handshake"));
  // The silent one is cut off at its deadline, after the warning.
  std::array<char, 16> buf{};
  boost::system::error_code ec;
  silent.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_TRUE(logs.contains("Timeout during TLS handshake. Hint: increase the system open file limit."));
}

TEST_F(TlsManagerTest, ServerCertificateExpiryClosesTheClientsLink) {
  // The watchers' clock is the test's: the link may take any time to be made on a loaded
  // machine, and closes when that clock reaches the end of the server's chain, not before.
  link_test::FakeExpirationClock clock(std::chrono::system_clock::now());
  auto [sender, receiver] = make_new_link_channel();
  manager_ = std::make_shared<LinkManagerUnicastTls>(std::move(sender), clock.manual());
  receiver_.emplace(std::move(receiver));
  server_cert_ = ca_.server("short-lived", 1h);
  const Locator locator = listen();
  const LinkUnicast link = ok(connect(dial(locator, ";close_link_on_expiration=true")));
  EXPECT_TRUE(dynamic_cast<LinkUnicastTls&>(link.primary()).is_watched());
  const LinkUnicast server_side = accepted();

  // The watcher reads the clock, then sleeps from the clock's time at the call: moving the clock
  // in between would push the sleep's end an hour on. Move it once the first sleep has begun.
  ASSERT_TRUE(clock.await_sleep_of(links::EXPIRATION_MAX_SLEEP));
  // A second before the end, the watcher sleeps that second and the link still carries bytes.
  clock.advance(server_cert_.not_after - clock.now() - 1s);
  ASSERT_TRUE(clock.await_sleep_of(1s));
  ASSERT_TRUE(rt_.block_on(link->write_all(std::vector<std::uint8_t>{1, 2, 3}, 0)));
  std::vector<std::uint8_t> got(3);
  ASSERT_TRUE(rt_.block_on(server_side->read_exact(got, 0)));
  // At the end the client's watcher closes its side: the server reads the end of the stream.
  clock.advance(1s);
  EXPECT_EQ(read_some(server_side), 0u);
}

TEST_F(TlsManagerTest, ClientsWithoutCertificatesAreNotWatched) {
  log::CaptureSink logs;
  const Locator locator = listen("tls/127.0.0.1:0", ";close_link_on_expiration=true");
  const LinkUnicast link = ok(connect(dial(locator)));
  const LinkUnicast server_side = accepted();
  EXPECT_FALSE(dynamic_cast<LinkUnicastTls&>(server_side.primary()).is_watched());
  const std::string expected = "Cannot monitor expiration for TLS link " +
                               dynamic_cast<LinkUnicastTls&>(server_side.primary()).to_string() +
                               ": client does not have certificates";
  EXPECT_TRUE(logs.contains(expected)) << expected;
}

TEST_F(TlsManagerTest, ASecondListenerOnAHeldAddressIsAddressInUse) {
  const Locator locator = listen();
  const std::string text = std::string(locator.as_str()) + "#" + server_keys(server_cert_);
  const QResult<Locator> again = rt_.block_on(manager_->new_listener(protocol::EndPoint::from_str(text).value()));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<AddressInUse>());
  const std::string at = fmt::format("127.0.0.1:{}", locator.address().substr(locator.address().rfind(':') + 1));
  EXPECT_EQ(again.error().message(), fmt::format("Can not create a new TLS listener on {}: {}: Address already in use", at, at));
}

TEST_F(TlsManagerTest, DeletedListenerRefusesNewLinksAndKeepsOldOnes) {
  const QResult<void> unknown = rt_.block_on(manager_->del_listener(EndPoint::from_str("tls/127.0.0.1:9").value()));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "Can not delete the listener because it has not been found: 127.0.0.1:9");

  const Locator locator = listen();
  const LinkUnicast link = ok(connect(dial(locator)));
  const LinkUnicast server_side = accepted();
  ASSERT_TRUE(rt_.block_on(manager_->del_listener(locator.to_endpoint())));
  EXPECT_TRUE(rt_.block_on(manager_->get_listeners()).empty());
  EXPECT_FALSE(connect(dial(locator)).has_value());
  ASSERT_TRUE(rt_.block_on(server_side->write_all(std::vector<std::uint8_t>{9}, 0)));
  std::vector<std::uint8_t> got(1);
  ASSERT_TRUE(rt_.block_on(link->read_exact(got, 0)));
  EXPECT_EQ(got[0], 9);
}

}  // namespace
}  // namespace qurel::links::tls_test
