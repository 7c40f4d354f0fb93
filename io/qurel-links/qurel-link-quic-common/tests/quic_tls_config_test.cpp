#include <qurel/link_test/test_runtime.hpp>
#include <qurel/links/quic_common/quic_tls.hpp>
#include <qurel/links/tls/tls_configurator.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/test_pki/test_ca.hpp>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace qurel::links::quic {
namespace {

using test_pki::CertSpec;
using test_pki::CnEncoding;
using test_pki::KeyKind;
using test_pki::TestCa;

std::string client_keys(const std::string& key, const std::string& chain) {
  return "enable_mtls=true;connect_private_key_raw=" + key + ";connect_certificate_raw=" + chain;
}

class QuicTlsConfigTest : public ::testing::Test {
 protected:
  std::string client_error(std::string text) {
    auto r = rt_.block_on(TlsClientConfig::create(params(std::move(text)), true));
    return r ? "no error" : r.error().message();
  }
  std::string server_error(std::string text) {
    auto r = rt_.block_on(TlsServerConfig::create(params(std::move(text)), true));
    return r ? "no error" : r.error().message();
  }

  link_test::TestRuntime rt_;
  TestCa ca_ = TestCa::root();
};

TEST_F(QuicTlsConfigTest, SwitchesAreExactWordsCheckedInOrder) {
  EXPECT_EQ(client_error("close_link_on_expiration=yes;enable_mtls=TRUE"), "Unknown close on expiration argument: yes");
  EXPECT_EQ(client_error("enable_mtls=TRUE"), "Unknown enable mTLS argument: TRUE");
  EXPECT_EQ(client_error("verify_name_on_connect=False"), "Unknown server name verification argument: False");
  EXPECT_EQ(server_error("enable_mtls=TRUE"), "Unknown enable mTLS argument: TRUE");
  EXPECT_EQ(client_error(""), "no error");
  auto flags = rt_.block_on(TlsClientConfig::create(params("close_link_on_expiration=true"), true));
  ASSERT_TRUE(flags.has_value());
  EXPECT_TRUE(flags->close_link_on_expiration);
}

TEST_F(QuicTlsConfigTest, ClientKeyMaterialFollowsItsSourcesAndKinds) {
  const auto ec = ca_.client("robot");
  const auto rsa = ca_.issue(CertSpec{.common_name = "robot-rsa", .key = KeyKind::Rsa2048});
  const auto other = ca_.client("other");
  // A raw key wins over a file that does not exist: the file is never read.
  EXPECT_EQ(client_error(client_keys(ec.key_pem, ec.chain_pem) + ";connect_private_key_file=/nonexistent/key.pem"),
            "no error");
  EXPECT_EQ(client_error(client_keys("", ec.chain_pem)), "No private key found for TLS client.");
  EXPECT_EQ(client_error(client_keys(ec.chain_pem, ec.chain_pem)), "No private key found for TLS client.");
  // An RSA key is taken before any PKCS#8 key, wherever it stands in the text.
  EXPECT_EQ(client_error(client_keys(other.key_pem + rsa.key_pem_traditional, rsa.chain_pem)), "no error");
  EXPECT_EQ(client_error(client_keys(rsa.key_pem_traditional + other.key_pem, rsa.chain_pem)), "no error");
  // A key of another certificate is refused by GnuTLS.
  const std::string mismatch = client_error(client_keys(other.key_pem, rsa.chain_pem));
  EXPECT_TRUE(mismatch.starts_with("Bad certificate/key: ")) << mismatch;
  // SEC1 and PKCS#8 both load.
  EXPECT_EQ(client_error(client_keys(ec.key_pem_traditional, ec.chain_pem)), "no error");
  EXPECT_EQ(client_error("enable_mtls=true;connect_certificate_raw=" + ec.chain_pem), "Missing TLS private key.");
}

TEST_F(QuicTlsConfigTest, ServerNeedsRootsForMutualTlsAndAMatchingKey) {
  const auto server = ca_.server();
  const std::string keys = "listen_private_key_raw=" + server.key_pem + ";listen_certificate_raw=" + server.chain_pem;
  EXPECT_EQ(server_error(keys), "no error");
  EXPECT_EQ(server_error(keys + ";enable_mtls=true"), "Missing root certificates while mTLS is enabled.");
  EXPECT_EQ(server_error(keys + ";enable_mtls=true;root_ca_certificate_raw=nothing here"),
            "Cannot build the client certificate verifier: the root certificate store is empty");
  EXPECT_EQ(server_error(keys + ";enable_mtls=true;root_ca_certificate_raw=" + ca_.cert_pem()), "no error");
  EXPECT_EQ(server_error("listen_certificate_raw=" + server.chain_pem), "Missing TLS private key.");
  const std::string mismatch =
      server_error("listen_private_key_raw=" + ca_.client("x").key_pem + ";listen_certificate_raw=" + server.chain_pem);
  EXPECT_NE(mismatch, "no error");
  EXPECT_FALSE(mismatch.starts_with("Bad certificate/key")) << mismatch;
}

TEST_F(QuicTlsConfigTest, InlineKeysNeverShowInErrorsOrLogs) {
  log::set_filter("trace");
  log::CaptureSink sink;
  const auto cert = ca_.client("robot");
  const std::string error = client_error(client_keys("SECRET", cert.chain_pem) + ";verify_name_on_connect=false");
  EXPECT_EQ(error, "No private key found for TLS client.");
  const std::string bad = client_error(client_keys(cert.key_pem + "SECRET", cert.chain_pem));
  EXPECT_EQ(bad, "no error");
  EXPECT_TRUE(sink.contains("Skipping name verification of QUIC server"));
  EXPECT_TRUE(sink.contains("Loading client authentication key and certificate..."));
  EXPECT_FALSE(sink.contains("SECRET"));
  EXPECT_FALSE(sink.contains("PRIVATE KEY"));
  log::reload_filter_from_env();
}

TEST_F(QuicTlsConfigTest, UnprotectedSettingsAreMadeOncePerProcess) {
  auto a = TlsServerConfig::new_unsecure_tls();
  auto b = TlsServerConfig::new_unsecure_tls();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  auto server = rt_.block_on(TlsServerConfig::create(params(""), false));
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ(server->tls.get(), a->get());
  auto client = rt_.block_on(TlsClientConfig::create(params("enable_mtls=garbage"), false));
  ASSERT_TRUE(client.has_value()) << client.error();
}

TEST(QuicTlsRendering, SameAsTheTlsLinkWithoutSocketBuffers) {
  config::TLSConf conf;
  conf.root_ca_certificate = "/ca.pem";
  conf.enable_mtls = true;
  conf.connect_certificate = "/cc.pem";
  conf.connect_private_key_base64 = config::SecretString("SECRET");
  conf.so_rcvbuf = 9;
  const QResult<std::string> quic = TlsConfigurator().inspect_config(conf);
  const QResult<std::string> tls = links::TlsConfigurator().inspect_config(conf);
  ASSERT_TRUE(quic && tls);
  EXPECT_EQ(*quic + ";so_rcvbuf=9", *tls);
  EXPECT_EQ(*quic,
            "root_ca_certificate_file=/ca.pem;enable_mtls=true;connect_private_key_base64=SECRET;"
            "connect_certificate_file=/cc.pem;verify_name_on_connect=true;close_link_on_expiration=false");
  EXPECT_EQ(*TlsConfigurator().inspect_config({}),
            "enable_mtls=false;verify_name_on_connect=true;close_link_on_expiration=false");
  config::TLSConf conflict;
  conflict.connect_private_key = "/ck";
  conflict.connect_private_key_base64 = config::SecretString("SECRET");
  EXPECT_EQ(TlsConfigurator().inspect_config(conflict).error().message(),
            "Only one between 'connect_private_key' and 'connect_private_key_base64' can be present!");
}

TEST(QuicTlsIdentity, CommonNameOnlyFromATextStringOfTheFirstCertificate) {
  const TestCa ca = TestCa::root();
  const TestCa mid = ca.intermediate("Qurel Mid CA");
  EXPECT_EQ(common_name_of_chain(mid.issue(CertSpec{.common_name = "n\xc3\xa9"}).chain_der), "n\xc3\xa9");
  EXPECT_EQ(common_name_of_chain({ca.issue(CertSpec{.common_name = "x", .cn_encoding = CnEncoding::BmpString}).der}),
            std::nullopt);
  const std::optional<std::string> none = common_name_of_chain({ca.issue(CertSpec{.common_name = std::nullopt}).der});
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(fmt::format("{}", QuicAuthId{none}), "Common Name: None");
  EXPECT_EQ(fmt::format("{}", QuicAuthId{"robot"}), "Common Name: robot");
  EXPECT_EQ(QuicAuthId{"robot"}.to_link_auth_id(), LinkAuthId::quic("robot"));
  EXPECT_EQ(common_name_of_chain({Der{0x30, 0x03, 0x01}}), std::nullopt);
  EXPECT_EQ(common_name_of_chain({}), std::nullopt);
}

TEST(QuicAddress, HostIsEverythingBeforeTheLastColon) {
  EXPECT_EQ(*get_quic_host("127.0.0.1:7447"), "127.0.0.1");
  EXPECT_EQ(*get_quic_host("[::1]:7447"), "[::1]");
  EXPECT_EQ(*get_quic_host("localhost:"), "localhost");
  EXPECT_EQ(get_quic_host("localhost").error().message(), "Invalid QUIC address");
}

}  // namespace
}  // namespace qurel::links::quic
