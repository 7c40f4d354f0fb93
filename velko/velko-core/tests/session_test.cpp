#include <velko/core/session.hpp>
#include <velko/core/test_support/cloud_mock.hpp>
#include <velko/core/test_support/loopback_pair.hpp>
#include <velko/core/test_support/probe_target.hpp>
#include <velko/core/test_support/relay_ca.hpp>
#include <velko/core/test_support/relay_router.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/child_process.hpp>
#include <qurel/test_support/eventually.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace session_test {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
namespace auth = velko::core::auth;
namespace fs = std::filesystem;
namespace time_sync = velko::core::time_sync;
using velko::core::ConnectedSession;
using velko::core::ConnectOptions;
using velko::core::Credentials;
using velko::core::Protocol;
using velko::core::QurelOpenOptions;
using velko::core::Result;
using velko::core::Session;
using velko::core::Token;
using velko::core::test_support::CloudMock;
using velko::core::test_support::CloudMockOptions;
using velko::core::test_support::fabric_offset_miss;
using velko::core::test_support::ProbeMode;
using velko::core::test_support::ProbeTarget;
using velko::core::test_support::RecordedRequest;
using velko::core::test_support::RelayRouter;
using velko::core::test_support::RelayRouterOptions;
using velko::core::test_support::RelayTimeStandInOptions;

// "METHOD /path" of each request.
std::vector<std::string> routes(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

const RecordedRequest* find(const std::vector<RecordedRequest>& requests, std::string_view path) {
  for (const auto& r : requests) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// The error's display text, or "connected".
std::string outcome(const Result<ConnectedSession>& connected) {
  return connected ? std::string("connected") : connected.error().to_string();
}

// The cloud mock and the relays of a test, the relay side trusted through SSL_CERT_FILE (before
// any link starts) and the mock's authority through the cloud client's roots.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    velko::core::test_support::unset_proxies();
    velko::core::test_support::trust_relay_ca(fs::temp_directory_path());
  }

  RelayRouter& relay(RelayRouterOptions options = {.time = RelayTimeStandInOptions{}}) {
    relays_.push_back(std::make_unique<RelayRouter>(std::move(options)));
    return *relays_.back();
  }

  // The mock's endpoints and (unnamed, so no RTT report) candidate at `relay`.
  static CloudMockOptions at(const RelayRouter& relay) {
    CloudMockOptions options;
    options.quic_endpoint = relay.quic_endpoint();
    options.tls_endpoint = relay.tls_endpoint();
    options.candidates_json = nlohmann::json::array({{{"probe_addr", fmt::format("127.0.0.1:{}", relay.tls_port())},
                                                      {"quic_endpoint", relay.quic_endpoint()},
                                                      {"tls_endpoint", relay.tls_endpoint()}}})
                                  .dump();
    return options;
  }

  CloudMock& mock(CloudMockOptions options = {}) {
    mock_ = std::make_unique<CloudMock>(std::move(options));
    velko::core::test_support::trust(*mock_);
    return *mock_;
  }

  Credentials key() const { return auth::ApiKey(mock_->options().api_key); }
  Credentials token(std::optional<std::string> org = std::nullopt) const {
    Token t{auth::BearerToken(mock_->options().token)};
    if (org) t.org_id.emplace(*org);
    return t;
  }

  ConnectOptions options(Credentials credentials, bool mtls = false, std::optional<std::string> router = std::nullopt,
                         Protocol protocol = Protocol::Quic) const {
    return ConnectOptions{.open = QurelOpenOptions::client(),
                          .base = auth::ApiBase(mock_->base_url()),
                          .router_endpoint = std::move(router),
                          .mtls = mtls,
                          .protocol = protocol,
                          .credentials = std::move(credentials),
                          .common_issues_page = "https://docs.example.test/common-issues"};
  }

  static Result<ConnectedSession> connect(ConnectOptions options) {
    return qurel::runtime::block_in_place(qurel::runtime::QRuntime::Net,
                                          velko::core::session::connect(std::move(options)));
  }

  std::vector<std::unique_ptr<RelayRouter>> relays_;
  std::unique_ptr<CloudMock> mock_;
};

TEST_F(Connect, MakesTheCloudRequestsOfItsCredentialsInOrder) {
  const RelayRouter& relay = this->relay();
  struct Row {
    const char* name;
    bool by_key;
    bool mtls;
    bool explicit_router;
    std::vector<std::string> requests;
  };
  const Row rows[] = {
      {"key", true, false, false, {"GET /api/keys/config", "POST /api/keys/token", "POST /api/qurel/select"}},
      {"key, mutual TLS",
       true,
       true,
       false,
       {"GET /api/keys/config", "POST /api/keys/token", "POST /api/qurel/cert", "POST /api/qurel/select"}},
      {"key, mutual TLS, explicit router",
       true,
       true,
       true,
       {"GET /api/keys/config", "POST /api/keys/token", "POST /api/qurel/cert"}},
      {"token", false, false, false, {"GET /api/qurel/endpoint", "POST /api/qurel/select"}},
      {"token, mutual TLS",
       false,
       true,
       false,
       {"GET /api/qurel/endpoint", "POST /api/qurel/cert", "POST /api/qurel/select"}},
      {"token, explicit router", false, false, true, {"GET /api/qurel/endpoint"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mock(at(relay));
    auto connected = connect(options(row.by_key ? key() : token(), row.mtls,
                                     row.explicit_router ? std::optional(relay.quic_endpoint()) : std::nullopt));
    ASSERT_EQ(outcome(connected), "connected");
    EXPECT_EQ(connected->cert.has_value(), row.mtls);
    const auto requests = mock_->requests();
    EXPECT_EQ(routes(requests), row.requests);
    if (const RecordedRequest* select = find(requests, "/api/qurel/select")) {
      EXPECT_EQ(select->body, row.mtls ? R"({"supports_mtls":true})" : R"({"supports_mtls":false})");
    }
  }
}

TEST_F(Connect, SetsThePrefixAndInstallsTheSessionsFabricClock) {
  const RelayRouter& relay = this->relay();
  mock(at(relay));
  auto connected = connect(options(token()));
  ASSERT_EQ(outcome(connected), "connected");
  const Session& session = connected->session;
  EXPECT_EQ(session.prefix(), "velko/acme/");
  EXPECT_EQ(connected->info, session.info());
  EXPECT_EQ(session.info().quic_endpoint, relay.quic_endpoint());  // the selection's
  EXPECT_EQ(session.e2e(), std::nullopt);
  ASSERT_TRUE(session.time_sync());
  EXPECT_EQ(time_sync::global_time_sync(), session.time_sync());
  EXPECT_TRUE(eventually([] { return time_sync::synced(); }));
  const Session existing = Session::from_existing(session.stack_session(), session.info());
  EXPECT_EQ(existing.prefix(), "velko/acme/");
  EXPECT_EQ(existing.time_sync(), std::nullopt);
  EXPECT_EQ(existing.info(), session.info());
}

TEST_F(Connect, MutualTlsWithATokenReachesARelayThatRequiresClientCertificates) {
  mock();
  const RelayRouter& relay = this->relay({.client_ca_pem = mock_->ca().cert_pem(), .time = RelayTimeStandInOptions{}});
  auto connected = connect(options(token("org-7"), true, relay.tls_endpoint(), Protocol::Tcp));
  ASSERT_EQ(outcome(connected), "connected");
  EXPECT_EQ(connected->session.info().tls_endpoint, relay.tls_endpoint());
  ASSERT_TRUE(connected->session.time_sync());
  EXPECT_TRUE(eventually([&] { return connected->session.time_sync()->synced(); }));
  auto requests = mock_->requests();
  ASSERT_EQ(routes(requests), (std::vector<std::string>{"GET /api/qurel/endpoint", "POST /api/qurel/cert"}));
  EXPECT_EQ(requests[0].query, "org_id=org-7");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body).value("org_id", ""), "org-7");

  // Without an organisation id, the certificate request carries the endpoint answer's.
  mock_->clear_requests();
  connected = connect(options(token(), true, relay.tls_endpoint(), Protocol::Tcp));
  ASSERT_EQ(outcome(connected), "connected");
  requests = mock_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(nlohmann::json::parse(requests[1].body).value("org_id", ""), mock_->options().org_id);
}

TEST_F(Connect, AnExplicitQuicEndpointGetsTheQuicParametersOnTheLinkOnly) {
  const RelayRouter& relay = this->relay();
  mock();
  const std::string endpoint = fmt::format("quic/127.0.0.1:{}", relay.quic_port());
  auto connected = connect(options(token(), false, endpoint, Protocol::Quic));
  ASSERT_EQ(outcome(connected), "connected");
  EXPECT_EQ(connected->info.quic_endpoint, endpoint);
  EXPECT_TRUE(eventually([] {
    for (const auto& stats : qurel::links::stats::snapshot_all()) {
      if (stats.is_multistream && stats.is_mixed_rel) return true;
    }
    return false;
  }));
}

TEST_F(Connect, AFailedSelectionEndsTheConnectWithoutAFallBack) {
  ProbeTarget hole({.mode = ProbeMode::black_hole});
  CloudMockOptions cloud;
  cloud.candidates_json = nlohmann::json::array({{{"probe_addr", hole.addr()}, {"quic_endpoint", "quic/r.test:443"}}}).dump();
  mock(cloud);
  EXPECT_EQ(outcome(connect(options(key()))), "auth: router selection failed: all router TLS probes failed");
}

// A UDP port that never answers and a TCP port that refuses, held for the test.
class DeadPort {
 public:
  explicit DeadPort(int type) : fd_(socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  ~DeadPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(Connect, AnUnreachableRelayNamesTheTransportAskedForAndHintsAtUdpOnlyForIt) {
  mock();
  const DeadPort udp(SOCK_DGRAM);
  const DeadPort tcp(SOCK_STREAM);
  // Both wait the configuration's connect timeout, so they run at once.
  auto over_udp = std::async(std::launch::async, [&] {
    return outcome(connect(options(token(), false, fmt::format("quic/127.0.0.1:{}", udp.port()), Protocol::Udp)));
  });
  auto over_tcp = std::async(std::launch::async, [&] {
    return outcome(connect(options(token(), false, fmt::format("tls/127.0.0.1:{}", tcp.port()), Protocol::Tcp)));
  });
  const std::string udp_text = over_udp.get();
  const std::string tcp_text = over_tcp.get();
  EXPECT_TRUE(udp_text.starts_with("qurel: could not connect to the relay over udp: ")) << udp_text;
  EXPECT_TRUE(udp_text.ends_with(" — this network may be blocking UDP; ask your firewall admin to allow outbound UDP "
                                 "443 to the Velko relays. See https://docs.example.test/common-issues"))
      << udp_text;
  EXPECT_TRUE(tcp_text.starts_with("qurel: could not connect to the relay over tcp: ")) << tcp_text;
  EXPECT_EQ(tcp_text.find("blocking UDP"), std::string::npos) << tcp_text;
}

// The sender's clock and the receiver's both run 2 s ahead of this host's, as on a host whose
// clock lags the fabric: a control stamp of fabric time must reach the receiver as it was made,
// neither re-stamped by a node's own clock nor then dropped as stale.
TEST_F(Connect, AControlStampAheadOfTheHostsClockArrivesAsSent) {
  qurel::log::CaptureSink sink;
  const RelayRouter& relay = this->relay({.time = RelayTimeStandInOptions{.offset = 2000ms}});
  mock(at(relay));
  auto sender = connect(options(token()));
  auto receiver = connect(options(token()));
  ASSERT_EQ(outcome(sender), "connected");
  ASSERT_EQ(outcome(receiver), "connected");
  const Session& alice = sender->session;
  const Session& bob = receiver->session;
  ASSERT_TRUE(eventually([&] { return alice.time_sync()->synced() && bob.time_sync()->synced(); }, 20s));
  auto subscriber = bob.subscribe("r1/control");
  ASSERT_TRUE(subscriber) << subscriber.error();
  ASSERT_TRUE(velko::core::test_support::LoopbackPair::wait_for_subscriber(alice.stack_session(), "velko/acme/r1/control"));

  const std::uint64_t host = time_sync::local_us();
  const std::uint64_t before = alice.fabric_now_us();
  ASSERT_TRUE(alice.put("r1/control", qurel::QBytes("go")));
  const std::uint64_t after = alice.fabric_now_us();
  ASSERT_GT(before, host + 1'500'000);
  auto sample = qurel::runtime::block_in_place(qurel::runtime::QRuntime::Net, subscriber->recv_for(20s));
  ASSERT_TRUE(sample) << sample.error();
  ASSERT_TRUE(sample->timestamp_us);
  EXPECT_GE(*sample->timestamp_us, before);
  EXPECT_LE(*sample->timestamp_us, after);
  EXPECT_FALSE(sink.contains("Error treating timestamp"));
}

TEST_F(Connect, ReachesTheRelayStandInProgramAndFollowsItsClock) {
  const auto dir = fs::temp_directory_path();
  const auto cert = velko::core::test_support::relay_ca().server();
  const fs::path cert_file = dir / ("velko-standin-cert-" + std::to_string(getpid()) + ".pem");
  const fs::path key_file = dir / ("velko-standin-key-" + std::to_string(getpid()) + ".pem");
  std::ofstream(cert_file) << cert.chain_pem;
  std::ofstream(key_file) << cert.key_pem;
  qurel::test_support::ChildProcess standin(
      VELKO_RELAY_STANDIN, {"--cert", cert_file.string(), "--key", key_file.string(), "--offset-ms", "2500"});
  ASSERT_TRUE(standin.started()) << standin.error();
  const auto ready = standin.read_line(60s);
  fs::remove(cert_file);
  fs::remove(key_file);
  ASSERT_TRUE(ready);
  std::istringstream words(*ready);
  std::string word, tls, quic;
  words >> word >> tls >> quic;
  ASSERT_EQ(word, "ready") << *ready;
  ASSERT_TRUE(tls.starts_with("tls/127.0.0.1:") && quic.starts_with("quic/127.0.0.1:")) << *ready;
  CloudMockOptions cloud;
  cloud.quic_endpoint = quic;
  cloud.tls_endpoint = tls;
  cloud.candidates_json =
      nlohmann::json::array({{{"probe_addr", tls.substr(4)}, {"quic_endpoint", quic}, {"tls_endpoint", tls}}}).dump();
  mock(cloud);
  {
    auto connected = connect(options(token()));
    ASSERT_EQ(outcome(connected), "connected");
    const auto& sync = *connected->session.time_sync();
    ASSERT_TRUE(eventually([&] { return sync.synced(); }));
    EXPECT_EQ(fabric_offset_miss([&] { return sync.fabric_now_us(); }, sync.best_rtt_us(), 2500ms), std::nullopt);
  }
  EXPECT_EQ(standin.finish(), 0);
}

}  // namespace
}  // namespace session_test
