#include <velko/core/router_select.hpp>
#include <velko/core/test_support/cloud_mock.hpp>
#include <velko/core/test_support/probe_target.hpp>
#include <velko/core/test_support/relay_ca.hpp>

#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/test_support/eventually.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace router_select_test {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
namespace asio = qurel::asio;
namespace auth = velko::core::auth;
namespace rs = velko::core::router_select;
using velko::core::ProbeResult;
using velko::core::Protocol;
using velko::core::QurelOpenOptions;
using velko::core::RouterCandidate;
using velko::core::SelectRouterResponse;
using velko::core::test_support::CloudMock;
using velko::core::test_support::CloudMockOptions;
using velko::core::test_support::ConnectionGauge;
using velko::core::test_support::MockFault;
using velko::core::test_support::MockReply;
using velko::core::test_support::ProbeMode;
using velko::core::test_support::ProbeTarget;
using velko::core::test_support::ProbeTargetOptions;
using velko::core::test_support::RecordedRequest;

template <class T>
T run(asio::awaitable<T> task) {
  return qurel::runtime::block_in_place(qurel::runtime::QRuntime::Net, std::move(task));
}

std::optional<std::string> text(const char* value) {
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

ProbeResult result(std::string id, std::chrono::nanoseconds time, std::optional<std::uint64_t> mesh = std::nullopt) {
  RouterCandidate c;
  c.id = std::move(id);
  c.mesh_rtt_us = mesh;
  return ProbeResult{std::move(c), time};
}

std::vector<std::string> ids(const std::vector<ProbeResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.candidate.id.value_or("-"));
  return out;
}

TEST(RouterCandidate, DerivesServerNameProbeAddressAndEndpointByTheCloudsMembers) {
  struct Row {
    const char* name;
    RouterCandidate candidate;
    Protocol protocol;
    const char* probe_host;
    const char* probe_addr;
    const char* endpoint;
  };
  const Row rows[] = {
      {.name = "only a host: port 443, no endpoint",
       .candidate = {.host = "r.test"},
       .protocol = Protocol::Quic,
       .probe_host = "r.test",
       .probe_addr = "r.test:443",
       .endpoint = nullptr},
      {.name = "bracketed IPv6 probe address",
       .candidate = {.probe_addr = "[::1]:7443", .quic_endpoint = "quic/[::1]:443"},
       .protocol = Protocol::Udp,
       .probe_host = "::1",
       .probe_addr = "[::1]:7443",
       .endpoint = "quic/[::1]:443"},
      {.name = "probe address without a port",
       .candidate = {.probe_addr = "r.test"},
       .protocol = Protocol::Quic,
       .probe_host = nullptr,
       .probe_addr = "r.test",
       .endpoint = nullptr},
      {.name = "empty brackets",
       .candidate = {.probe_addr = "[]:7443"},
       .protocol = Protocol::Quic,
       .probe_host = nullptr,
       .probe_addr = "[]:7443",
       .endpoint = nullptr},
      {.name = "tcp probes the tls endpoint's address, parameters dropped",
       .candidate = {.host = "r.test", .quic_endpoint = "quic/h:2", .tls_endpoint = "tls/h:1?x=1"},
       .protocol = Protocol::Tcp,
       .probe_host = "r.test",
       .probe_addr = "h:1",
       .endpoint = "tls/h:1?x=1"},
      {.name = "quic ignores the tls endpoint",
       .candidate = {.host = "r.test", .quic_endpoint = "quic/h:2", .tls_endpoint = "tls/h:1?x=1"},
       .protocol = Protocol::Quic,
       .probe_host = "r.test",
       .probe_addr = "r.test:443",
       .endpoint = "quic/h:2"},
      {.name = "tcp with a tls endpoint of another scheme cannot be probed",
       .candidate = {.host = "r.test", .probe_addr = "h:5", .tls_endpoint = "quic/h:1"},
       .protocol = Protocol::Tcp,
       .probe_host = "r.test",
       .probe_addr = nullptr,
       .endpoint = "quic/h:1"},
      {.name = "a tls endpoint without an address falls through",
       .candidate = {.probe_addr = "p.test:9", .tls_endpoint = "tls/?x=1"},
       .protocol = Protocol::Tcp,
       .probe_host = "p.test",
       .probe_addr = "p.test:9",
       .endpoint = "tls/?x=1"},
      {.name = "a present but empty quic endpoint does not fall back",
       .candidate = {.host = "r.test", .endpoint = "quic/e:1", .quic_endpoint = ""},
       .protocol = Protocol::Quic,
       .probe_host = "r.test",
       .probe_addr = "r.test:443",
       .endpoint = nullptr},
      {.name = "without a quic endpoint the endpoint serves",
       .candidate = {.host = "", .endpoint = "quic/e:1", .probe_addr = "p.test:9"},
       .protocol = Protocol::Quic,
       .probe_host = "p.test",
       .probe_addr = "p.test:9",
       .endpoint = "quic/e:1"},
      {.name = "tcp without a tls endpoint returns the quic one",
       .candidate = {.quic_endpoint = "quic/q:1"},
       .protocol = Protocol::Tcp,
       .probe_host = nullptr,
       .probe_addr = nullptr,
       .endpoint = "quic/q:1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.candidate.probe_host(), text(row.probe_host));
    EXPECT_EQ(row.candidate.probe_addr_for(row.protocol), text(row.probe_addr));
    EXPECT_EQ(row.candidate.endpoint_for(row.protocol), text(row.endpoint));
  }
}

TEST(RouterRanking, SortsByTimeKeepingTheCloudsOrderForEqualTimes) {
  const auto ranked = rs::rank({result("a", 5ms), result("b", 3ms), result("c", 5ms), result("d", 3ms)});
  EXPECT_EQ(ids(ranked), (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST(RouterRanking, AFinalsMedianIsTheSampleAtHalfTheCount) {
  using Samples = std::vector<std::optional<std::chrono::nanoseconds>>;
  EXPECT_EQ(rs::final_median(7ms, Samples{std::nullopt, std::nullopt}), 7ms);  // re-probes failed
  EXPECT_EQ(rs::final_median(7ms, Samples{5ms, std::nullopt}), 7ms);          // two samples: the larger
  EXPECT_EQ(rs::final_median(7ms, Samples{std::nullopt, 9ms}), 9ms);
  EXPECT_EQ(rs::final_median(7ms, Samples{5ms, 9ms}), 7ms);  // three: the middle one
  EXPECT_EQ(rs::final_median(3ms, Samples{1ms, 2ms}), 2ms);
}

TEST(RouterRanking, PrefersTheRobotsRelayOnlyWithinTheCoLocationThreshold) {
  const std::vector<ProbeResult> within = {result("best", 100ms, 5), result("relay", 100ms + 10000us, 0)};
  const std::vector<ProbeResult> beyond = {result("best", 100ms, 5), result("relay", 100ms + 10001us, 0)};
  // Whole microseconds: 999 ns more still lags by 10,000 µs.
  const std::vector<ProbeResult> truncated = {result("best", 100ms), result("relay", 100ms + 10000us + 999ns, 0)};
  const std::vector<ProbeResult> no_relay = {result("best", 100ms, 5), result("other", 101ms, 7)};
  EXPECT_EQ(rs::choose_candidate(within, true).candidate.id, "relay");
  EXPECT_EQ(rs::choose_candidate(beyond, true).candidate.id, "best");
  EXPECT_EQ(rs::choose_candidate(truncated, true).candidate.id, "relay");
  EXPECT_EQ(rs::choose_candidate(within, false).candidate.id, "best");
  EXPECT_EQ(rs::choose_candidate(no_relay, true).candidate.id, "best");
}

TEST(RouterRanking, TheProbeTableLabelsByIdThenHostThenAQuestionMark) {
  ProbeResult by_id = result("r2", 12340us);
  by_id.candidate.requires_mtls = true;
  ProbeResult by_host{RouterCandidate{.host = "h.test"}, 3050us};
  ProbeResult unnamed{RouterCandidate{}, 250ms};
  const std::vector<ProbeResult> table = {by_id, by_host, unnamed};
  EXPECT_EQ(rs::format_table(table), "r2[mtls]=12.3ms h.test=3.0ms ?=250.0ms");
}

TEST(SelectRouterResponse, ReadsEveryMemberAndTakesNullAsAbsentButForRequiresMtls) {
  const auto read = SelectRouterResponse::from_json(
      R"({"candidates":[{"id":"r1","host":null,"endpoint":"quic/e:1","probe_addr":"p:1","quic_endpoint":null,)"
      R"("tls_endpoint":"tls/t:1","requires_mtls":true,"mesh_rtt_us":0,"other":[1]},{}],"extra":1})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->candidates.size(), 2u);
  EXPECT_EQ(read->candidates[0],
            (RouterCandidate{.id = "r1", .endpoint = "quic/e:1", .probe_addr = "p:1", .tls_endpoint = "tls/t:1",
                             .requires_mtls = true, .mesh_rtt_us = 0}));
  EXPECT_EQ(read->candidates[1], RouterCandidate{});
  const auto null_mtls = SelectRouterResponse::from_json(R"({"candidates":[{"requires_mtls":null}]})");
  ASSERT_FALSE(null_mtls);
  EXPECT_EQ(null_mtls.error(), "invalid type: unit value, expected a boolean at line 1 column 33");
  EXPECT_FALSE(SelectRouterResponse::from_json(R"({"candidates":[{"requires_mtls":"yes"}]})"));
  EXPECT_FALSE(SelectRouterResponse::from_json(R"({"candidates":{}})"));
  EXPECT_FALSE(SelectRouterResponse::from_json(R"({"candidates":[{"mesh_rtt_us":-1}]})"));
}

// A cloud mock whose authority is trusted, and targets under the relay CA, which the process
// trusts through SSL_CERT_FILE as a user's process would.
class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    velko::core::test_support::unset_proxies();
    velko::core::test_support::trust_relay_ca(std::filesystem::temp_directory_path());
  }

  CloudMock& mock(std::string candidates_json = "[]") {
    mock_ = std::make_unique<CloudMock>(CloudMockOptions{.candidates_json = std::move(candidates_json)});
    velko::core::test_support::trust(*mock_);
    return *mock_;
  }

  // The selection's error text, or "chose {endpoint}".
  std::string outcome(std::optional<std::string> robot_id = std::nullopt, bool supports_mtls = false,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string base = {}) {
    auto chosen = select(std::move(robot_id), supports_mtls, timeout, std::move(base));
    return chosen ? "chose " + *chosen : chosen.error();
  }

  std::expected<std::string, std::string> select(std::optional<std::string> robot_id = std::nullopt,
                                                 bool supports_mtls = false,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                                 std::string base = {}) {
    auto chosen = run(rs::select_router_endpoint(auth::ApiBase(base.empty() ? mock_->base_url() : base),
                                                 auth::BearerToken(mock_->options().token), supports_mtls,
                                                 std::move(robot_id), Protocol::Quic, timeout));
    if (!chosen) return std::unexpected(chosen.error().text);
    return std::move(*chosen);
  }

  // The select requests that carried an RTT report.
  std::vector<RecordedRequest> reports() const {
    std::vector<RecordedRequest> out;
    for (auto& r : mock_->requests()) {
      if (r.path == "/api/qurel/select" && r.body.find("client_rtts_us") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<CloudMock> mock_;
};

std::string candidate(const std::string& id, const ProbeTarget& target, bool with_endpoint = true) {
  nlohmann::json c = {{"id", id}, {"probe_addr", target.addr()}};
  if (with_endpoint) c["quic_endpoint"] = "quic/" + id + ".test:443";
  return c.dump();
}

std::string list(const std::vector<std::string>& candidates) { return "[" + fmt::format("{}", fmt::join(candidates, ",")) + "]"; }

TEST_F(Selection, RefusesBadAnswersWithTheirOwnTexts) {
  struct Row {
    const char* name;
    MockReply reply;
    std::string expected;
  };
  std::vector<std::string> many(21, "{}");
  std::vector<std::string> twenty(20, "{}");
  const Row rows[] = {
      {"21 candidates", {.body = R"({"candidates":)" + list(many) + "}"},
       "select returned 21 candidates, exceeding safety cap 20"},
      {"20 candidates are accepted", {.body = R"({"candidates":)" + list(twenty) + "}"}, "all router TLS probes failed"},
      {"none", {.body = R"({"candidates":[]})"}, "select returned no candidates"},
      {"a refusal, whatever its body", {.status = 503, .body = R"({"candidates":[{}]})"},
       "select returned 503 Service Unavailable"},
      {"no candidates member", {.body = R"({"routers":[]})"},
       "error decoding response body: missing field `candidates` at line 1 column 1"},
      {"requires_mtls null", {.body = R"({"candidates":[{"requires_mtls":null}]})"},
       "error decoding response body: invalid type: unit value, expected a boolean at line 1 column 33"},
  };
  mock();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mock_->set_fault("POST", "/api/qurel/select", MockFault{.reply = row.reply, .rewrite = {}});
    EXPECT_EQ(outcome(), row.expected);
  }
}

TEST_F(Selection, RefusesPlainHttpToAHostThatIsNotLoopbackWithoutSendingAnything) {
  mock();
  EXPECT_EQ(outcome(std::nullopt, false, 10s, "http://relay.example.com/"),
            "the API base must use https (plain http is accepted only for loopback hosts)");
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(Selection, ChoosesTheFastestAndReprobesOnlyTheTwoFinals) {
  qurel::log::CaptureSink sink;
  ProbeTarget fast({.mode = ProbeMode::delayed, .delay = 0ms});
  ProbeTarget middle({.mode = ProbeMode::delayed, .delay = 400ms});
  ProbeTarget slow({.mode = ProbeMode::delayed, .delay = 800ms});
  mock(list({candidate("slow", slow), candidate("fast", fast), candidate("middle", middle)}));
  EXPECT_EQ(outcome(), "chose quic/fast.test:443");
  EXPECT_TRUE(eventually([&] { return fast.handshakes() >= 3 && middle.handshakes() >= 3 && slow.handshakes() >= 1; }));
  EXPECT_EQ(fast.handshakes(), 3u);
  EXPECT_EQ(middle.handshakes(), 3u);
  EXPECT_EQ(slow.handshakes(), 1u);
  EXPECT_TRUE(sink.contains("Router TLS probe table: fast="));
  EXPECT_TRUE(sink.contains("Homing on fast: lowest median RTT"));
}

TEST_F(Selection, BlackHolesFailAfterTwoRoundsOfFourProbesAtMostFourAtOnce) {
  auto gauge = ConnectionGauge::create();
  std::vector<std::unique_ptr<ProbeTarget>> holes;
  std::vector<std::string> candidates;
  for (int i = 0; i < 8; ++i) {
    holes.push_back(std::make_unique<ProbeTarget>(ProbeTargetOptions{.mode = ProbeMode::black_hole, .gauge = gauge}));
    candidates.push_back(candidate(fmt::format("h{}", i), *holes.back()));
  }
  mock(list(candidates));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(), "all router TLS probes failed");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(gauge->accepted(), 8u);
  EXPECT_LE(gauge->most_open(), 4u);
  EXPECT_GE(gauge->most_open(), 1u);
  holes.clear();
}

TEST_F(Selection, ASelectAnswerThatNeverComesEndsAtTheSelectTimeout) {
  EXPECT_EQ(QurelOpenOptions{}.select_timeout, 10s);
  ProbeTarget target;
  mock(list({candidate("r1", target)}));
  mock_->set_fault("POST", "/api/qurel/select", MockFault{.reply = {.delay = 30s}, .rewrite = {}});
  const auto chosen = select(std::nullopt, false, 300ms);
  ASSERT_FALSE(chosen);
  EXPECT_NE(chosen.error().find("Operation timed out after"), std::string::npos) << chosen.error();
  EXPECT_EQ(target.gauge().accepted(), 0u);
}

TEST_F(Selection, AProbeSucceedsOnlyAgainstATrustedCertificateForItsServerName) {
  ProbeTarget good;
  ProbeTarget untrusted({.mode = ProbeMode::untrusted});
  ProbeTarget hole({.mode = ProbeMode::black_hole});
  struct Row {
    const char* name;
    RouterCandidate candidate;
    std::uint64_t timeout_ms;
    bool answers;
  };
  const Row rows[] = {
      {"an IP address the certificate names", {.probe_addr = good.addr()}, 2000, true},
      {"a DNS name the certificate names", {.host = "localhost", .probe_addr = good.addr()}, 2000, true},
      {"a name the certificate does not carry", {.host = "wrong.test", .probe_addr = good.addr()}, 2000, false},
      {"neither a DNS name nor an address", {.host = "bad name", .probe_addr = good.addr()}, 2000, false},
      {"another authority", {.probe_addr = untrusted.addr()}, 2000, false},
      {"no answer within the timeout", {.probe_addr = hole.addr()}, 300, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto probed = run(rs::probe_candidate(row.candidate, row.timeout_ms, Protocol::Quic));
    EXPECT_EQ(probed.has_value(), row.answers);
    if (probed) {
      EXPECT_EQ(probed->candidate, row.candidate);
      EXPECT_GT(probed->time, 0ns);
    }
  }
  EXPECT_EQ(untrusted.handshakes(), 0u);
}

TEST_F(Selection, ReportsTheFinalsMediansWithoutIdentification) {
  ProbeTarget r1;
  ProbeTarget r2;
  ProbeTarget r3;
  mock(list({candidate("r1", r1), candidate("r2", r2), candidate("r3", r3)}));
  ASSERT_TRUE(select("bot", true));
  ASSERT_TRUE(eventually([&] { return !reports().empty(); }, 5s));
  const RecordedRequest report = reports().front();
  const auto body = nlohmann::json::parse(report.body);
  EXPECT_EQ(report.body, body.dump());  // members in ascending order, compact
  ASSERT_EQ(body.size(), 3u);
  EXPECT_EQ(body["robot_id"], "bot");
  EXPECT_EQ(body["supports_mtls"], true);
  ASSERT_EQ(body["client_rtts_us"].size(), 2u);  // the two finals
  for (const auto& [id, us] : body["client_rtts_us"].items()) {
    EXPECT_TRUE(us.is_number_unsigned()) << id;
    EXPECT_GT(us.get<std::uint64_t>(), 0u) << id;
  }
  const auto requests = mock_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"robot_id":"bot","supports_mtls":true})");
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + mock_->options().token);
    EXPECT_EQ(r.header("x-velko-native-client"), std::nullopt);
    EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  }
}

TEST_F(Selection, ReportsEvenWhenTheChosenCandidateHasNoEndpoint) {
  ProbeTarget r1;
  mock(list({candidate("r1", r1, false)}));
  EXPECT_EQ(outcome(), "selected candidate has no usable endpoint");
  ASSERT_TRUE(eventually([&] { return !reports().empty(); }, 5s));
  const auto body = nlohmann::json::parse(reports().front().body);
  EXPECT_TRUE(body["client_rtts_us"].contains("r1"));
  EXPECT_FALSE(body.contains("robot_id"));
  EXPECT_EQ(body["supports_mtls"], false);
}

TEST_F(Selection, SendsNoReportWhenNoFinalHasAnId) {
  mock();
  auto client = auth::http_client();
  ASSERT_TRUE(client);
  const std::vector<ProbeResult> finals = {ProbeResult{RouterCandidate{.host = "h.test"}, 3ms}};
  const auto handle = rs::report_measured_rtts(qurel::runtime::executor(qurel::runtime::QRuntime::Net),
                                               std::move(*client), mock_->base_url() + "/api/qurel/select",
                                               auth::BearerToken("t"), "bot", false, finals);
  EXPECT_FALSE(handle);
}

}  // namespace
}  // namespace router_select_test
