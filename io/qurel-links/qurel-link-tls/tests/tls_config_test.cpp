#include <qurel/links/tls/tls_addr.hpp>
#include <qurel/links/tls/tls_certs.hpp>
#include <qurel/links/tls/tls_configurator.hpp>
#include <qurel/links/tls/tls_pem.hpp>
#include <qurel/log/capture_sink.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls_fixture.hpp"

namespace qurel::links::tls_test {
namespace {

using test_pki::IssuedCert;
using test_pki::TestCa;
using namespace std::chrono_literals;

std::string render(const config::TLSConf& conf) {
  QResult<std::string> r = TlsConfigurator().inspect_config(conf);
  return r ? *r : "error: " + r.error().message();
}

TEST(TlsConfiguratorRendering, KeysComeInTheirOrderWithFileAndBase64Names) {
  EXPECT_EQ(render({}), "enable_mtls=false;verify_name_on_connect=true;close_link_on_expiration=false");
  config::TLSConf ca_mtls;
  ca_mtls.root_ca_certificate = "/ca.pem";
  ca_mtls.enable_mtls = true;
  EXPECT_EQ(render(ca_mtls),
            "root_ca_certificate_file=/ca.pem;enable_mtls=true;verify_name_on_connect=true;"
            "close_link_on_expiration=false");
  config::TLSConf all;
  all.listen_private_key = "/lk";
  all.listen_certificate = "/lc";
  all.enable_mtls = false;
  all.connect_private_key = "/ck";
  all.verify_name_on_connect = false;
  all.close_link_on_expiration = true;
  all.so_sndbuf = 7;
  all.so_rcvbuf = 9;
  all.root_ca_certificate_base64 = config::SecretString("Q0E=");
  all.connect_certificate_base64 = config::SecretString("Q0M=");
  EXPECT_EQ(render(all),
            "root_ca_certificate_base64=Q0E=;listen_private_key_file=/lk;listen_certificate_file=/lc;"
            "enable_mtls=false;connect_private_key_file=/ck;connect_certificate_base64=Q0M=;"
            "verify_name_on_connect=false;close_link_on_expiration=true;so_rcvbuf=9;so_sndbuf=7");
  // An empty value is written as the key alone, and reads back as an empty value.
  config::TLSConf empty_path;
  empty_path.root_ca_certificate = "";
  const std::string empty = render(empty_path);
  EXPECT_EQ(empty,
            "root_ca_certificate_file;enable_mtls=false;verify_name_on_connect=true;close_link_on_expiration=false");
  EXPECT_EQ(params(empty).get("root_ca_certificate_file"), std::optional<std::string_view>(""));
}

TEST(TlsConfiguratorRendering, EachPairSetBothWaysIsRefusedInOrder) {
  struct Row {
    const char* name;
    std::optional<std::string> config::TLSConf::*path;
    std::optional<config::SecretString> config::TLSConf::*b64;
  };
  const Row rows[] = {
      {"root_ca_certificate", &config::TLSConf::root_ca_certificate, &config::TLSConf::root_ca_certificate_base64},
      {"listen_private_key", &config::TLSConf::listen_private_key, &config::TLSConf::listen_private_key_base64},
      {"listen_certificate", &config::TLSConf::listen_certificate, &config::TLSConf::listen_certificate_base64},
      {"connect_private_key", &config::TLSConf::connect_private_key, &config::TLSConf::connect_private_key_base64},
      {"connect_certificate", &config::TLSConf::connect_certificate, &config::TLSConf::connect_certificate_base64},
  };
  config::TLSConf every;
  for (const Row& row : rows) {
    config::TLSConf one;
    one.*row.path = "/p";
    one.*row.b64 = config::SecretString("SECRET");
    const std::string expected =
        fmt::format("error: Only one between '{}' and '{}_base64' can be present!", row.name, row.name);
    EXPECT_EQ(render(one), expected);
    every.*row.path = "/p";
    every.*row.b64 = config::SecretString("SECRET");
  }
  // The first conflict in rendering order is the one reported.
  EXPECT_EQ(render(every),
            "error: Only one between 'root_ca_certificate' and 'root_ca_certificate_base64' can be present!");
}

TEST(Base64, StrictCanonicalDecoding) {
  struct Row {
    const char* input;
    const char* result;
  };
  const Row rows[] = {
      {"", ""},
      {"Zm9v", "foo"},
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"Zh==", "error: Unable to perform base64 decoding: non-zero trailing bits at offset 1"},
      {"Zm9=", "error: Unable to perform base64 decoding: non-zero trailing bits at offset 2"},
      {"Zg", "error: Unable to perform base64 decoding: invalid length 2"},
      {"Zg=", "error: Unable to perform base64 decoding: invalid length 3"},
      {"Z===", "error: Unable to perform base64 decoding: invalid padding at offset 1"},
      {"Zg==Zg==", "error: Unable to perform base64 decoding: invalid padding at offset 2"},
      {"Zg=a", "error: Unable to perform base64 decoding: invalid padding at offset 3"},
      {"Zm-v", "error: Unable to perform base64 decoding: invalid symbol 45 at offset 2"},
      {"Zm9v\n", "error: Unable to perform base64 decoding: invalid length 5"},
  };
  for (const Row& row : rows) {
    QResult<std::string> r = base64_decode(row.input);
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), row.result) << row.input;
  }
}

TEST(PemBlocks, MalformedStreamsAreReportedWithTheirContext) {
  EXPECT_EQ(process_pem("-----BEGIN CERTIFICATE-----\nZm9v\n").error().message(),
            "Error processing PEM certificates: the CERTIFICATE block has no END line.");
  EXPECT_EQ(
      select_private_key("-----BEGIN PRIVATE KEY-----\nZm9v\n-----END CERTIFICATE-----\n", "server").error().message(),
      "Error processing server key: END CERTIFICATE does not close BEGIN PRIVATE KEY.");
  EXPECT_EQ(
      select_certificates("-----BEGIN CERTIFICATE-----\nZm9\n-----END CERTIFICATE-----\n", "client").error().message(),
      "Error processing client certificate: invalid base64 in the CERTIFICATE block: invalid length 3.");
  EXPECT_TRUE(process_pem("-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n")
                  .error()
                  .message()
                  .starts_with("Error processing trust anchor: "));
  EXPECT_EQ(select_private_key("no blocks at all", "client").error().message(), "No private key found for TLS client.");
}

class TlsConfigTest : public TlsFixture {};

TEST_F(TlsConfigTest, SourcesTakeRawThenBase64ThenFile) {
  const std::string file = write_file(dir_, "key.pem", "from file");
  const std::string missing = (dir_.path() / "absent.pem").string();
  const SourceKeys keys{"k_raw", "k_base64", "k_file"};
  auto key = [&](std::string text) {
    QResult<std::string> r = rt_.block_on(load_tls_key(params(std::move(text)), keys));
    return r ? *r : "error: " + r.error().message();
  };
  auto cert = [&](std::string text) {
    QResult<std::string> r = rt_.block_on(load_tls_certificate(params(std::move(text)), keys));
    return r ? *r : "error: " + r.error().message();
  };
  // A later source is never read, so a missing file does not matter.
  EXPECT_EQ(key("k_file=" + missing + ";k_base64=Zm9v;k_raw=inline"), "inline");
  EXPECT_EQ(key("k_file=" + missing + ";k_base64=Zm9v"), "foo");
  EXPECT_EQ(key("k_file=" + file), "from file");
  EXPECT_EQ(key("k_raw"), "");
  EXPECT_EQ(key("k_base64=Zm9"), "error: Unable to perform base64 decoding: invalid length 3");
  EXPECT_EQ(key("k_file=" + missing), "error: Invalid TLS private key file: No such file or directory");
  EXPECT_EQ(key("k_file=" + write_file(dir_, "empty.pem", "")), "error: Empty TLS key.");
  EXPECT_EQ(key(""), "error: Missing TLS private key.");
  EXPECT_EQ(cert("k_file=" + missing), "error: Invalid TLS certificate file: No such file or directory");
  EXPECT_EQ(cert("k_file=" + write_file(dir_, "empty-cert.pem", "")), "");
  EXPECT_EQ(cert(""), "error: Missing tls certificates.");
}

TEST_F(TlsConfigTest, ServerKeyIsTheFirstKindPresent) {
  const IssuedCert good = ca_.server();
  const IssuedCert other = ca_.server();
  // An EC block of another key first, then the PKCS#8 block of the right one: PKCS#8 wins.
  EXPECT_EQ(server_error("listen_private_key_raw=" + other.key_pem_traditional + good.key_pem +
                         ";listen_certificate_raw=" + good.chain_pem),
            "no error");
  // And the other way round the PKCS#8 block (now of the wrong key) is still the one taken.
  EXPECT_EQ(server_error("listen_private_key_raw=" + good.key_pem_traditional + other.key_pem +
                         ";listen_certificate_raw=" + good.chain_pem),
            "key values mismatch");
  // A PKCS#1 RSA key comes before both.
  const IssuedCert rsa = ca_.issue({.key = test_pki::KeyKind::Rsa2048});
  EXPECT_EQ(server_error("listen_private_key_raw=" + good.key_pem + rsa.key_pem_traditional +
                         ";listen_certificate_raw=" + rsa.chain_pem),
            "no error");
  EXPECT_EQ(server_error("listen_private_key_raw;listen_certificate_raw=" + good.chain_pem),
            "No private key found for TLS server.");
  EXPECT_EQ(server_error("listen_certificate_raw=" + good.chain_pem), "Missing TLS private key.");
  EXPECT_EQ(server_error("listen_private_key_raw=" + good.key_pem), "Missing tls certificates.");
  const std::string client_mtls = "enable_mtls=true;connect_certificate_raw=" + good.chain_pem;
  EXPECT_EQ(client_error(client_mtls + ";connect_private_key_raw=" + other.key_pem),
            "Bad certificate/key: key values mismatch");
  EXPECT_EQ(client_error(client_mtls), "Missing TLS private key.");
}

TEST_F(TlsConfigTest, SwitchesNumbersAndTheirMessages) {
  const std::string keys = server_keys(ca_.server());
  const std::pair<std::string, std::string> client_rows[] = {
      {"verify_name_on_connect=True", "Unknown server name verification argument: True"},
      {"enable_mtls=yes", "Unknown enable mTLS auth argument: yes"},
      {"close_link_on_expiration=1", "Unknown close on expiration argument: 1"},
      {"so_rcvbuf=-1", "Unknown TCP read buffer size argument: -1"},
      {"so_sndbuf=4294967296", "Unknown TCP write buffer size argument: 4294967296"},
      {"dscp=zz", "Unknown DSCP argument: zz"},
      {"bind=nowhere", "invalid socket address"},
  };
  for (const auto& [text, message] : client_rows) {
    EXPECT_EQ(client_error(text), message) << text;
  }
  const std::pair<std::string, std::string> server_rows[] = {
      {"enable_mtls=TRUE", "Unknown enable mTLS argument: TRUE"},
      {"close_link_on_expiration=no", "Unknown close on expiration argument: no"},
      {"tls_handshake_timeout_ms=-1", "invalid handshake timeout: -1 is not an unsigned decimal number"},
      {"tls_handshake_timeout_ms", "invalid handshake timeout: empty number"},
  };
  for (const auto& [text, message] : server_rows) {
    EXPECT_EQ(server_error(keys + ";" + text), message) << text;
  }
  const TlsServerConfig s =
      server(keys + ";tls_handshake_timeout_ms=2500;so_rcvbuf=65536;bind=127.0.0.1:0;close_link_on_expiration=true");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(s.tls_handshake_timeout), 2s);
  EXPECT_EQ(s.tls_handshake_timeout % 1s, 500ms);
  EXPECT_TRUE(s.tls_close_link_on_expiration);
  EXPECT_EQ(s.tcp_socket_config.receive_buffer_size, 65536u);
  EXPECT_EQ(s.tcp_socket_config.bind_address->port, 0);
  EXPECT_EQ(server(keys).tls_handshake_timeout, 10s);
  EXPECT_FALSE(server(keys).tls_close_link_on_expiration);

  log::CaptureSink logs;
  const TlsClientConfig c = client("verify_name_on_connect=false");
  EXPECT_FALSE(c.verify_name_on_connect);
  EXPECT_TRUE(logs.contains("Skipping name verification of TLS server"));
}

TEST_F(TlsConfigTest, TrustAnchorSources) {
  const std::string ca_file = write_file(dir_, "ca.pem", ca_.cert_pem() + TestCa::root("Second").cert_pem());
  const std::string no_certs = write_file(dir_, "nocert.pem", ca_.server().key_pem);
  auto count = [](QResult<std::optional<TrustAnchors>> r) -> std::string {
    if (!r) return "error: " + r.error().message();
    return *r ? std::to_string((*r)->certs.size()) : "none";
  };
  EXPECT_EQ(count(load_trust_anchors(params(""))), "none");
  EXPECT_EQ(count(load_trust_anchors(params("root_ca_certificate_file=" + ca_file))), "2");
  EXPECT_EQ(count(load_trust_anchors(params("root_ca_certificate_base64=" + test_pki::base64(ca_.cert_pem())))), "1");
  EXPECT_EQ(
      count(load_trust_anchors(params("root_ca_certificate_raw=" + ca_.cert_pem() + ";root_ca_certificate_file=/x"))),
      "1");
  EXPECT_EQ(count(load_trust_anchors(params("root_ca_certificate_file=" + no_certs))), "0");
  EXPECT_EQ(count(load_trust_anchors(params("root_ca_certificate_file=" + (dir_.path() / "absent").string()))),
            "error: No such file or directory");

  const std::string keys = server_keys(ca_.server()) + ";enable_mtls=true";
  EXPECT_EQ(server_error(keys), "Missing root certificates while mTLS is enabled.");
  // A file without certificates is an empty store, refused when the verifier is built.
  EXPECT_EQ(server_error(keys + ";root_ca_certificate_file=" + no_certs),
            "Cannot build the client certificate verifier: the root certificate store is empty");
  EXPECT_EQ(server_error(keys + ";root_ca_certificate_file=" + ca_file), "no error");
}

TEST_F(TlsConfigTest, PrivateCaIsTrustedBesideTheWebRoots) {
  const TlsClientConfig c = client("root_ca_certificate_raw=" + ca_.cert_pem());
  const TlsServerConfig s = server(server_keys(ca_.server()));
  const HandshakeResult r = handshake(c, s, get_tls_server_name("localhost:1").value());
  EXPECT_FALSE(r.client) << r.client.message();
  EXPECT_FALSE(r.server) << r.server.message();
  EXPECT_EQ(r.client_cn, std::nullopt);
  // The system bundle is loaded, then the configured CA on top of it.
  X509_STORE* store = SSL_CTX_get_cert_store(c.client_config->native_handle());
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 10);
  // Without the private CA the same server is unknown.
  EXPECT_TRUE(handshake(client(""), s, get_tls_server_name("localhost:1").value()).client);
}

TEST_F(TlsConfigTest, NameCheckRefusesOtherNamesAndChainsAreAlwaysChecked) {
  const std::string trust = "root_ca_certificate_raw=" + ca_.cert_pem();
  const TlsClientConfig checking = client(trust);
  const TlsClientConfig lenient = client(trust + ";verify_name_on_connect=false");
  const TlsServerConfig other_name =
      server(server_keys(ca_.issue({.common_name = "elsewhere", .dns_names = {"elsewhere.test"}})));
  const TlsServerConfig expired =
      server(server_keys(ca_.issue({.dns_names = {"localhost"}, .not_before = -48h, .not_after = -24h})));
  const TlsServerConfig untrusted = server(server_keys(TestCa::root("Stranger").server()));
  const TlsServerName localhost = get_tls_server_name("localhost:7447").value();

  const HandshakeResult wrong = handshake(checking, other_name, localhost);
  EXPECT_TRUE(wrong.client);
  EXPECT_NE(wrong.client.message().find("certificate verify failed"), std::string::npos) << wrong.client.message();
  EXPECT_FALSE(handshake(lenient, other_name, localhost).client);
  for (const TlsClientConfig* c : {&checking, &lenient}) {
    EXPECT_TRUE(handshake(*c, expired, localhost).client);
    EXPECT_TRUE(handshake(*c, untrusted, localhost).client);
  }
  // The lenient verifier on its own says why.
  const std::vector<Der> chain = ca_.issue({.not_before = -48h, .not_after = -24h}).chain_der;
  const unsigned char* p = chain[0].data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
  X509_STORE* store = SSL_CTX_get_cert_store(lenient.client_config->native_handle());
  const WebPkiVerifierAnyServerName verifier(store);
  int code = 0;
  const QResult<void> verdict = verifier.verify_server_cert(leaf, nullptr, &code);
  X509_free(leaf);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().message(), "certificate has expired");
  EXPECT_EQ(code, X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(TlsConfigTest, MutualTlsNeedsAClientCertificateOverTls13) {
  const TestCa clients = TestCa::root("Client CA");
  const std::string mtls = ";enable_mtls=true;root_ca_certificate_raw=";
  const TlsServerConfig s = server(server_keys(ca_.server()) + mtls + clients.cert_pem());
  const TlsServerName localhost = get_tls_server_name("localhost:7447").value();
  const std::string trust = "root_ca_certificate_raw=" + ca_.cert_pem();

  const HandshakeResult with_cert =
      handshake(client(trust + ";enable_mtls=true;" + client_keys(clients.client("robot-7"))), s, localhost);
  EXPECT_FALSE(with_cert.server) << with_cert.server.message();
  EXPECT_EQ(with_cert.client_cn, "robot-7");

  EXPECT_TRUE(handshake(client(trust), s, localhost).server);
  EXPECT_TRUE(
      handshake(client(trust + ";enable_mtls=true;" + client_keys(ca_.client("wrong-ca"))), s, localhost).server);
  const HandshakeResult old = handshake(client(trust), s, localhost, "127.0.0.1",
                                        [](SSL* ssl) { SSL_set_max_proto_version(ssl, TLS1_2_VERSION); });
  EXPECT_TRUE(old.server);
  EXPECT_TRUE(old.client);
}

TEST_F(TlsConfigTest, Ipv6LiteralsAreCheckedAsAddresses) {
  EXPECT_EQ(get_tls_host("[::1]:7447").value(), "[::1]");
  EXPECT_EQ(get_tls_host("host").error().message(), "Invalid TLS address");
  EXPECT_EQ(get_tls_server_name("[::1]:7447").value(), (TlsServerName{TlsServerName::Kind::IpAddress, "::1"}));
  EXPECT_EQ(fmt::format("{}", get_tls_server_name("[::1]:7447").value()), "IpAddress(::1)");
  EXPECT_EQ(fmt::format("{}", get_tls_server_name("localhost:1").value()), "DnsName(\"localhost\")");
  EXPECT_EQ(get_tls_server_name("bad name:1").error().message(), "invalid TLS server name: bad name");
  EXPECT_EQ(get_tls_server_name("7447").error().message(), "Invalid TLS address");
  EXPECT_EQ(to_string(rt_.block_on(get_tls_addr("[::1]:7447")).value()), "[::1]:7447");

  const TlsServerConfig s = server(server_keys(ca_.server()));
  const TlsClientConfig c = client("root_ca_certificate_raw=" + ca_.cert_pem());
  const HandshakeResult v6 = handshake(c, s, get_tls_server_name("[::1]:7447").value(), "::1");
  EXPECT_FALSE(v6.client) << v6.client.message();
  // The name check is real: an address the certificate does not list is refused.
  EXPECT_TRUE(handshake(c, s, get_tls_server_name("127.0.0.2:7447").value()).client);
}

TEST_F(TlsConfigTest, ChainExpiryIsTheEarliestDate) {
  const TestCa short_intermediate = ca_.intermediate("Short", 240h);
  const IssuedCert leaf = short_intermediate.issue({.not_after = 480h});
  ASSERT_EQ(leaf.chain_der.size(), 2u);
  const auto expiry = get_cert_chain_expiration(leaf.chain_der).value();
  ASSERT_TRUE(expiry.has_value());
  EXPECT_LT(*expiry, leaf.not_after);
  const auto expected = std::chrono::system_clock::now() + 240h;
  EXPECT_LT(std::chrono::abs(*expiry - expected), 1min);
  EXPECT_EQ(get_cert_chain_expiration(std::vector<Der>{leaf.der}).value(), leaf.not_after);
  EXPECT_EQ(get_cert_chain_expiration(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(get_cert_chain_expiration(std::vector<Der>{}).value(), std::nullopt);
  EXPECT_FALSE(get_cert_chain_expiration(std::vector<Der>{leaf.der, Der{0x30, 0x01}}).has_value());
}

TEST_F(TlsConfigTest, CommonNameOnlyFromTextStrings) {
  struct Row {
    test_pki::CertSpec spec;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {{.common_name = "robot-ü"}, "robot-ü"},
      {{.common_name = "robot", .cn_encoding = test_pki::CnEncoding::PrintableString}, "robot"},
      {{.common_name = "robot", .cn_encoding = test_pki::CnEncoding::BmpString}, std::nullopt},
      {{.common_name = std::nullopt}, std::nullopt},
  };
  for (const Row& row : rows) {
    const Der der = ca_.issue(row.spec).der;
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_EQ(common_name_of(cert), row.name);
    X509_free(cert);
  }
}

}  // namespace
}  // namespace qurel::links::tls_test
