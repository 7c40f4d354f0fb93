#include <qurel/link_test/udp_relay.hpp>
#include <qurel/log/capture_sink.hpp>

#include <algorithm>

#include "engine_fixture.hpp"
#include "tls/tls_credentials.hpp"

namespace qurel::links::quic {
namespace {

using link_test::UdpRelay;

class PlainTextTest : public EngineFixture {
 protected:
  PlainTextTest() {
    quick_.idle_timeout = 500ms;
    quick_.max_bidi_streams = 1;
  }

  ServerRole unprotected_role() { return role("", {"qurel"}, quick_, false); }

  // Sends `text` on a new stream from `client` and reads it on `server`'s side.
  std::string round_trip(QuicConn& client, QuicEndpoint& server, const std::string& text) {
    QuicConn accepted = ok(accept(server));
    const std::int64_t out = ok(client.open_bidi_stream());
    return rt_.block_on([&]() -> asio::awaitable<std::string> {
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      if (!(co_await client.stream_write(out, bytes))) co_return "write failed";
      const QResult<std::int64_t> in = co_await accepted.accept_bidi_stream();
      if (!in) co_return in.error().message();
      std::string received(text.size(), '\0');
      std::size_t got = 0;
      while (got < received.size()) {
        auto n = co_await accepted.stream_read(
            *in, std::span(reinterpret_cast<std::uint8_t*>(received.data()) + got, received.size() - got));
        if (!n) co_return n.error().message();
        got += *n;
      }
      co_return received;
    }());
  }

  static bool seen(const std::vector<UdpRelay::Datagram>& captured, const std::string& text) {
    return std::any_of(captured.begin(), captured.end(), [&](const UdpRelay::Datagram& d) {
      return std::search(d.bytes.begin(), d.bytes.end(), text.begin(), text.end()) != d.bytes.end();
    });
  }

  EngineSettings quick_;
};

TEST_F(PlainTextTest, UnprotectedPacketsCarryTheirBytesInClear) {
  const std::string marker = "qurel clear text marker 0123456789";
  log::CaptureSink sink;
  QuicEndpoint plain = server(unprotected_role());
  UdpRelay plain_relay(plain.local_addr());
  // The self-signed certificate names no host: SkipServerVerification takes it anyway.
  QuicConn client = ok(connect(plain_relay.address(), client_tls("", false), {.settings = quick_}));
  EXPECT_EQ(round_trip(client, plain, marker), marker);
  EXPECT_TRUE(seen(plain_relay.captured(), marker));
  EXPECT_TRUE(sink.contains("QUIC without packet protection in use"));

  QuicEndpoint secure = server(default_role({"qurel"}, quick_));
  UdpRelay secure_relay(secure.local_addr());
  QuicConn protected_client = ok(connect(secure_relay.address(), client_tls(trust()), {}));
  EXPECT_EQ(round_trip(protected_client, secure, marker), marker);
  EXPECT_FALSE(seen(secure_relay.captured(), marker));
  EXPECT_GT(secure_relay.forwarded(UdpRelay::Direction::ToServer), 0u);
}

TEST_F(PlainTextTest, ProtectedAndUnprotectedPeersCannotConnect) {
  QuicEndpoint secure = server(default_role({"qurel"}, quick_));
  const std::string plain_to_secure =
      connect(secure, client_tls("", false), {.settings = quick_}) ? "connected" : "failed";
  EXPECT_EQ(plain_to_secure, "failed");
  QuicEndpoint plain = server(unprotected_role());
  QResult<QuicConn> secure_to_plain =
      connect(plain, client_tls("verify_name_on_connect=false"), {.settings = quick_});
  ASSERT_FALSE(secure_to_plain.has_value());
  EXPECT_TRUE(secure_to_plain.error().message().starts_with("handshake failed: ")) << secure_to_plain.error();
  EXPECT_FALSE(accept(secure, 100ms).has_value());
  EXPECT_FALSE(accept(plain, 100ms).has_value());
}

TEST_F(PlainTextTest, AServerMustStillProveItHoldsItsCertificatesKey) {
  // A certificate presented with another key: only the signature of the handshake can tell.
  auto credentials = ok(detail::Credentials::create());
  gnutls_certificate_set_flags(credentials->get(), GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  const auto other = ca_.server("other");
  const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(server_cert_.cert_pem.data()),
                            static_cast<unsigned>(server_cert_.cert_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(other.key_pem.data())),
                           static_cast<unsigned>(other.key_pem.size())};
  ASSERT_GE(gnutls_certificate_set_x509_key_mem(credentials->get(), &cert, &key, GNUTLS_X509_FMT_PEM), 0);
  auto tls = std::make_shared<detail::ServerTls>();
  tls->credentials = std::move(credentials);
  tls->unprotected = true;
  QuicEndpoint forged = server(ServerRole{TlsServerConfig{tls, false}, {"qurel"}, quick_});
  QResult<QuicConn> refused = connect(forged, client_tls("", false), {.settings = quick_});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "handshake failed: TLS alert: Decrypt error");
}

}  // namespace
}  // namespace qurel::links::quic
