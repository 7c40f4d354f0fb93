#include <velko/core/base64.hpp>
#include <velko/core/config.hpp>
#include <velko/core/internal/config_document.hpp>

#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace config_test {
namespace {

namespace config = velko::core::config;
using velko::core::Error;
using velko::core::Protocol;
using velko::core::QurelOpenOptions;
using velko::core::auth::ClientCert;
using velko::core::auth::ConnectionInfo;

constexpr std::string_view kUdpWarning = "Protocol::Udp is no longer reachable on routers; falling back to QUIC";

ConnectionInfo relay() {
  return ConnectionInfo{.org = "acme",
                        .quic_endpoint = "quic/relay.test:443?x=1",
                        .tls_endpoint = "tls/relay.test:7443",
                        .udp_endpoint = "udp/relay.test:7447",
                        .wss_endpoint = "wss://relay.test/ws",
                        .org_id = "org-1"};
}

ClientCert fake_cert() {
  return ClientCert{.cert_pem = "CERT",
                    .key_pem = qurel::config::SecretString("KEY"),
                    .ca_chain_pem = "CA",
                    .serial = "01",
                    .org_id = "org-1",
                    .not_after = 0};
}

std::string document(Protocol protocol, const ClientCert* cert, const QurelOpenOptions& options,
                     const ConnectionInfo& info = relay()) {
  auto text = velko::core::internal::qurel_config_document(info, protocol, cert, options);
  return text ? *text : text.error().to_string();
}

TEST(ConfigDocument, ExactTextForEveryModeTransportAndCertificate) {
  const std::string retry = R"("retry":{"period_increase_factor":2.0,"period_init_ms":500,"period_max_ms":5000},)";
  const std::string stamps = R"("timestamping":{"enabled":{"client":false,"peer":false,"router":true}},)";
  const std::string tls = R"(,"tls":{"connect_certificate_base64":"Q0VSVA==","connect_private_key_base64":"S0VZ","enable_mtls":true})";
  const std::string quic = R"(["quic/relay.test:443?x=1;multistream=1;mixed_rel=1"])";
  const std::string tcp = R"(["tls/relay.test:7443"])";
  const std::string client_tail = R"("mode":"client","scouting":{"gossip":{"enabled":false},"multicast":{"enabled":false}},)";
  const std::string peer_tail =
      R"("listen":{"endpoints":["udp/0.0.0.0:7887","tcp/0.0.0.0:7887"]},"mode":"peer","scouting":{"gossip":{"enabled":true},"multicast":{"enabled":true}},)";
  struct Row {
    const char* name;
    bool peer;
    Protocol protocol;
    bool cert;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"client over QUIC", false, Protocol::Quic, false,
       R"({"connect":{"endpoints":)" + quic + R"(,"exit_on_failure":true,)" + retry + R"("timeout_ms":15000},)" +
           client_tail + stamps + R"("transport":{"link":{"protocols":["quic"]}}})"},
      {"client over QUIC, certificate", false, Protocol::Quic, true,
       R"({"connect":{"endpoints":)" + quic + R"(,"exit_on_failure":true,)" + retry + R"("timeout_ms":15000},)" +
           client_tail + stamps + R"("transport":{"link":{"protocols":["quic"])" + tls + "}}}"},
      {"client over TLS", false, Protocol::Tcp, false,
       R"({"connect":{"endpoints":)" + tcp + R"(,"exit_on_failure":true,)" + retry + R"("timeout_ms":15000},)" +
           client_tail + stamps + R"("transport":{"link":{"protocols":["tls"]}}})"},
      {"client over TLS, certificate", false, Protocol::Tcp, true,
       R"({"connect":{"endpoints":)" + tcp + R"(,"exit_on_failure":true,)" + retry + R"("timeout_ms":15000},)" +
           client_tail + stamps + R"("transport":{"link":{"protocols":["tls"])" + tls + "}}}"},
      {"peer over QUIC", true, Protocol::Quic, false,
       R"({"connect":{"endpoints":)" + quic + R"(,"exit_on_failure":false,)" + retry + R"("timeout_ms":15000},)" +
           peer_tail + stamps + R"("transport":{"link":{"protocols":["quic","udp","tcp"]}}})"},
      {"peer over QUIC, certificate", true, Protocol::Quic, true,
       R"({"connect":{"endpoints":)" + quic + R"(,"exit_on_failure":false,)" + retry + R"("timeout_ms":15000},)" +
           peer_tail + stamps + R"("transport":{"link":{"protocols":["quic","udp","tcp"])" + tls + "}}}"},
      {"peer over TLS", true, Protocol::Tcp, false,
       R"({"connect":{"endpoints":)" + tcp + R"(,"exit_on_failure":false,)" + retry + R"("timeout_ms":15000},)" +
           peer_tail + stamps + R"("transport":{"link":{"protocols":["tls","udp","tcp"]}}})"},
      {"peer over TLS, certificate", true, Protocol::Tcp, true,
       R"({"connect":{"endpoints":)" + tcp + R"(,"exit_on_failure":false,)" + retry + R"("timeout_ms":15000},)" +
           peer_tail + stamps + R"("transport":{"link":{"protocols":["tls","udp","tcp"])" + tls + "}}}"},
  };
  const ClientCert cert = fake_cert();
  for (const Row& row : rows) {
    const QurelOpenOptions options = row.peer ? QurelOpenOptions::peer({}) : QurelOpenOptions::client();
    const ClientCert* given = row.cert ? &cert : nullptr;
    qurel::log::CaptureSink sink;
    EXPECT_EQ(document(row.protocol, given, options), row.text) << row.name;
    EXPECT_TRUE(sink.lines().empty()) << row.name;
    // Udp is Quic, with one warning per build.
    if (row.protocol == Protocol::Quic) {
      EXPECT_EQ(document(Protocol::Udp, given, options), row.text) << row.name;
      const auto lines = sink.lines();
      ASSERT_EQ(lines.size(), 1u) << row.name;
      EXPECT_EQ(lines[0].text, kUdpWarning);
      EXPECT_EQ(lines[0].target, "velko_core::config");
      EXPECT_EQ(lines[0].level, qurel::log::Level::warn);
    }
    // The stack takes every one of these documents.
    const auto built = config::build_qurel_config_with_cert_and_options(relay(), row.protocol, given, options);
    EXPECT_TRUE(built) << row.name << ": " << built.error();
  }
}

TEST(ConfigDocument, ListenEndpointsGiveTheirProtocolsOnceAndOnlyWithAScheme) {
  ConnectionInfo info = relay();
  info.quic_endpoint = "quic/relay.test:443?multistream=1;mixed_rel=1";
  const std::string quic_tcp =
      document(Protocol::Quic, nullptr, QurelOpenOptions::peer({"quic/0.0.0.0:7447", "tcp/0.0.0.0:7447", "quic/[::]:7448"}), info);
  EXPECT_NE(quic_tcp.find(R"("protocols":["quic","tcp"])"), std::string::npos) << quic_tcp;
  EXPECT_NE(quic_tcp.find(R"("listen":{"endpoints":["quic/0.0.0.0:7447","tcp/0.0.0.0:7447","quic/[::]:7448"]})"),
            std::string::npos)
      << quic_tcp;
  const std::string bare = document(Protocol::Tcp, nullptr, QurelOpenOptions::peer({"somewhere"}), info);
  EXPECT_NE(bare.find(R"("protocols":["tls"])"), std::string::npos) << bare;
  EXPECT_NE(bare.find(R"("listen":{"endpoints":["somewhere"]})"), std::string::npos) << bare;
  // A connect endpoint without "/" counts as QUIC.
  info.tls_endpoint = "relay";
  EXPECT_NE(document(Protocol::Tcp, nullptr, QurelOpenOptions::client(), info).find(R"("protocols":["quic"])"),
            std::string::npos);
}

TEST(ConfigBuild, TheStacksRefusalIsAConfigErrorWithoutAnyOfTheKey) {
  ConnectionInfo info = relay();
  info.tls_endpoint = "relay.test:7443";  // no protocol: not an endpoint
  ClientCert cert = fake_cert();
  cert.key_pem = qurel::config::SecretString(std::string(300, 'k'));  // a long key: its base64 is long too
  const std::string key_base64 = velko::core::base64::encode(cert.key_pem.expose_secret());
  const auto refused = config::build_qurel_config_with_cert_and_options(info, Protocol::Tcp, &cert,
                                                                        QurelOpenOptions::client());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<Error::Config>()) << refused.error();
  const std::string text = refused.error().to_string();
  EXPECT_TRUE(text.starts_with("invalid config: ")) << text;
  for (std::size_t at = 0; at + 8 <= key_base64.size(); ++at) {
    ASSERT_EQ(text.find(key_base64.substr(at, 8)), std::string::npos) << text;
  }
  // A listen endpoint the stack refuses is refused there too, never before.
  const auto listen = config::build_qurel_config_with_options(relay(), Protocol::Quic, QurelOpenOptions::peer({"somewhere"}));
  ASSERT_FALSE(listen);
  EXPECT_TRUE(listen.error().is<Error::Config>()) << listen.error();
}

TEST(ConfigBuild, InvalidUtf8InAnEndpointIsAJsonError) {
  ConnectionInfo info = relay();
  info.quic_endpoint = "quic/\xff:443";
  const auto refused = config::build_qurel_config_with_options(info, Protocol::Quic, QurelOpenOptions::client());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::Json>()) << refused.error();
}

TEST(OpenOptions, ListenEndpointsDefaultOnlyWhenNoneAreGiven) {
  EXPECT_EQ(QurelOpenOptions::client().mode, "client");
  EXPECT_EQ(QurelOpenOptions::client().listen_endpoints(),
            (std::vector<std::string>{"udp/0.0.0.0:7887", "tcp/0.0.0.0:7887"}));
  EXPECT_EQ(QurelOpenOptions::peer({"tcp/1.2.3.4:1"}).listen_endpoints(), (std::vector<std::string>{"tcp/1.2.3.4:1"}));
  EXPECT_EQ(QurelOpenOptions::peer({}).mode, "peer");
  EXPECT_EQ(QurelOpenOptions::client().select_timeout, std::chrono::seconds(10));
}

TEST(EndpointRules, MultistreamAndMixedReliabilityParameters) {
  struct Row {
    const char* endpoint;
    const char* result;
  };
  const std::vector<Row> rows = {
      {"quic/h:443", "quic/h:443?multistream=1;mixed_rel=1"},
      {"quic/h:443?multistream=0;x=2", "quic/h:443?multistream=1;x=2;mixed_rel=1"},
      {"quic/h:443?multistream=1;x=2;mixed_rel=1", "quic/h:443?multistream=1;x=2;mixed_rel=1"},
      {"quic/h:443?", "quic/h:443?multistream=1;mixed_rel=1"},
      {"quic/h:443?;;a;mixed_rel;b=1=2", "quic/h:443?a;mixed_rel=1;b=1=2;multistream=1"},
      {"quic/h:443?a=1?b=2", "quic/h:443?a=1?b=2;multistream=1;mixed_rel=1"},
      {"quic/", "quic/?multistream=1;mixed_rel=1"},
      {"quic", "quic"},
      {"tls/h:443", "tls/h:443"},
      {"QUIC/h:443", "QUIC/h:443"},
      {"", ""},
  };
  for (const Row& row : rows) {
    const std::string once = config::quic_endpoint_with_1_9_params(row.endpoint);
    EXPECT_EQ(once, row.result) << row.endpoint;
    EXPECT_EQ(config::quic_endpoint_with_1_9_params(once), once) << row.endpoint;  // idempotent
  }
}

TEST(EndpointRules, CongestionWindowCap) {
  struct Row {
    const char* endpoint;
    std::uint32_t cap;
    const char* result;
  };
  const std::vector<Row> rows = {
      {"quic/h:443?multistream=1", 8000, "quic/h:443?multistream=1;cwnd_cap_kbps=8000"},
      {"quic/h:443", 8000, "quic/h:443?cwnd_cap_kbps=8000"},
      {"quic/h:443?cwnd_cap_kbps=500", 8000, "quic/h:443?cwnd_cap_kbps=500"},
      {"quic/h:443?a=1;cwnd_cap_kbps", 8000, "quic/h:443?a=1;cwnd_cap_kbps"},
      {"quic/h:443?", 8000, "quic/h:443?;cwnd_cap_kbps=8000"},
      {"quic/h:443", 0, "quic/h:443"},
      {"tls/h:443", 8000, "tls/h:443"},
      {"quic", 8000, "quic"},
      {"quic/h:443?x=cwnd_cap_kbps", 7, "quic/h:443?x=cwnd_cap_kbps;cwnd_cap_kbps=7"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(config::quic_endpoint_with_cwnd_cap(row.endpoint, row.cap), row.result) << row.endpoint;
  }
}

TEST(EndpointRules, MtlsFieldsAreTheStandardBase64OfThePemText) {
  const auto fields = config::mtls_tls_fields("-----BEGIN CERTIFICATE-----\n", "ab");
  EXPECT_EQ(fields.certificate_base64, "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCg==");
  EXPECT_EQ(fields.private_key_base64.expose_secret(), "YWI=");
}

}  // namespace
}  // namespace config_test
