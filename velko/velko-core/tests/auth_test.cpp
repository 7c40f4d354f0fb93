#include <velko/core/auth.hpp>
#include <velko/core/internal/rfc3339.hpp>
#include <velko/core/test_support/cloud_mock.hpp>

#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace auth_test {
namespace {

using namespace std::chrono_literals;
namespace auth = velko::core::auth;
namespace asio = qurel::asio;
using auth::ApiBase;
using auth::ApiKey;
using auth::BearerToken;
using auth::OrgId;
using velko::core::Error;
using velko::core::Result;
using velko::core::test_support::CloudMock;
using velko::core::test_support::CloudMockOptions;
using velko::core::test_support::MockFault;
using velko::core::test_support::MockReply;
using velko::core::test_support::RecordedRequest;

template <class T>
T run(asio::awaitable<T> task) {
  return qurel::runtime::block_in_place(qurel::runtime::QRuntime::Net, std::move(task));
}

// Every test runs against a fresh mock whose authority the client trusts, with a capturing
// log sink; no error text or log line of any test may show the API key or the bearer token.
class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    velko::core::test_support::unset_proxies();
    mock_ = std::make_unique<CloudMock>();
    velko::core::test_support::trust(*mock_);
    qurel::log::set_filter("trace");  // every line any layer writes is checked
  }
  void TearDown() override {
    qurel::log::reload_filter_from_env();
    const auto& options = mock_->options();
    for (const std::string& text : texts_) {
      EXPECT_EQ(text.find(options.api_key), std::string::npos) << text;
      EXPECT_EQ(text.find(options.token), std::string::npos) << text;
      EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    }
    for (const auto& line : sink_.lines()) {
      EXPECT_EQ(line.text.find(options.api_key), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(options.token), std::string::npos) << line.text;
    }
  }

  CloudMock& mock() { return *mock_; }
  ApiBase base(std::string_view suffix = "") const { return ApiBase(mock_->base_url() + std::string(suffix)); }
  ApiKey key() const { return ApiKey(mock_->options().api_key); }
  BearerToken token() const { return BearerToken(mock_->options().token); }

  // The operation's value, or its error's display text (kept for the secrets check).
  template <class T>
  std::expected<T, std::string> outcome(Result<T> result) {
    if (result) return std::move(*result);
    texts_.push_back(result.error().to_string());
    if (auto cause = result.error().cause()) texts_.push_back(*cause);
    return std::unexpected(result.error().to_string());
  }
  std::expected<auth::TokenInfo, std::string> exchange(ApiBase b) {
    return outcome(run(auth::exchange_api_key_for_token(std::move(b), key())));
  }
  std::expected<auth::ConnectionInfo, std::string> by_key(ApiBase b) {
    return outcome(run(auth::fetch_config_api_key(std::move(b), key())));
  }
  std::expected<auth::ConnectionInfo, std::string> by_token(std::optional<OrgId> org = std::nullopt) {
    return outcome(run(auth::fetch_config_token(base(), token(), std::move(org))));
  }
  std::expected<auth::ClientCert, std::string> mint(std::optional<OrgId> org = std::nullopt) {
    return outcome(run(auth::mint_client_cert(base(), token(), std::move(org))));
  }
  void fault(std::string method, std::string path, MockReply reply) {
    mock_->set_fault(std::move(method), std::move(path), MockFault{.reply = std::move(reply), .rewrite = {}});
  }
  void reply_body(std::string method, std::string path, std::string body) {
    fault(std::move(method), std::move(path), MockReply{.body = std::move(body)});
  }

  std::vector<std::string> texts_;

 private:
  qurel::log::CaptureSink sink_;
  std::unique_ptr<CloudMock> mock_;
};

TEST_F(Cloud, RequestsCarryTheIdentificationOverHttp11AtTheirExactTargets) {
  const auto token = exchange(base());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->token, mock().options().token);
  EXPECT_EQ(token->org_id, "org-0001");
  EXPECT_EQ(token->org_slug, "acme");
  EXPECT_EQ(token->expires_at, 4102444800u);
  ASSERT_TRUE(by_key(base("/")));
  ASSERT_TRUE(by_key(base("///")));
  ASSERT_TRUE(by_token());
  ASSERT_TRUE(by_token(OrgId("org 1&x")));
  ASSERT_TRUE(mint());
  const auto requests = mock().requests();
  ASSERT_EQ(requests.size(), 6u);
  struct Expected {
    const char* method;
    const char* path;
    const char* query;
    const char* credential;
  };
  const Expected expected[] = {
      {"POST", "/api/keys/token", "", "X-API-Key"},       {"GET", "/api/keys/config", "", "X-API-Key"},
      {"GET", "/api/keys/config", "", "X-API-Key"},       {"GET", "/api/qurel/endpoint", "", "Authorization"},
      {"GET", "/api/qurel/endpoint", "org_id=org%201%26x", "Authorization"},
      {"POST", "/api/qurel/cert", "", "Authorization"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.method, expected[i].method) << i;
    EXPECT_EQ(r.path, expected[i].path) << i;
    EXPECT_EQ(r.query, expected[i].query) << i;
    EXPECT_EQ(r.version, "HTTP/1.1") << i;
    EXPECT_EQ(r.header("User-Agent"), "velko-core/0.1.0 qurel/1.9.0") << i;
    EXPECT_EQ(r.header("x-velko-native-client"), "velko-core/0.1.0 qurel/1.9.0") << i;
    const std::string credential = expected[i].credential;
    EXPECT_EQ(r.header(credential), credential == "X-API-Key" ? mock().options().api_key
                                                              : "Bearer " + mock().options().token)
        << i;
  }
  EXPECT_EQ(requests[0].body, "");  // the token exchange posts no body
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  // Without an organisation id the certificate request holds the one member csr_pem.
  EXPECT_EQ(requests[5].header("Content-Type"), "application/json");
  const auto mint_body = nlohmann::json::parse(requests[5].body);
  ASSERT_EQ(mint_body.size(), 1u);
  EXPECT_TRUE(mint_body["csr_pem"].is_string());
}

TEST_F(Cloud, ARefusedRequestCarriesMethodUrlStatusAndBodyAndTheHintOnlyForCredentialRefusals) {
  const std::string url = mock().base_url() + "/api/keys/token";
  const std::string hint =
      " — the API rejected the credentials; check the key is correct and still active at the operator web console "
      "(Settings → API Keys)";
  struct Row {
    int status;
    std::string text;
  };
  const std::vector<Row> rows = {
      {401, "auth: POST " + url + " -> 401 Unauthorized: {\"error\":\"no\"}" + hint},
      {403, "auth: POST " + url + " -> 403 Forbidden: {\"error\":\"no\"}" + hint},
      {406, "auth: POST " + url + " -> 406 Not Acceptable: {\"error\":\"no\"}" + hint},
      {404, "auth: POST " + url + " -> 404 Not Found: {\"error\":\"no\"}"},
      {500, "auth: POST " + url + " -> 500 Internal Server Error: {\"error\":\"no\"}"},
      {599, "auth: POST " + url + " -> 599 <unknown status code>: {\"error\":\"no\"}"},
  };
  for (const Row& row : rows) {
    fault("POST", "/api/keys/token", MockReply{.status = row.status, .body = "{\"error\":\"no\"}"});
    const auto refused = exchange(base());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), row.text);
  }
  // The console named by the hint is the caller's setting; the URL has no query; the method
  // is the one sent.
  fault("GET", "/api/qurel/endpoint", MockReply{.status = 403, .body = "denied"});
  auto refused = outcome(run(auth::fetch_config_token(base(), token(), OrgId("o1"),
                                                      auth::ClientOptions{.console_host = "console.example"})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "auth: GET " + mock().base_url() +
                                 "/api/qurel/endpoint -> 403 Forbidden: denied — the API rejected the credentials; "
                                 "check the key is correct and still active at console.example (Settings → API Keys)");
  // Wrong credentials are refused by the mock itself.
  mock().clear_faults();
  auto wrong = outcome(run(auth::exchange_api_key_for_token(base(), ApiKey("not-the-key"))));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("auth: POST " + url + " -> 401 Unauthorized: ")) << wrong.error();
}

TEST_F(Cloud, RecordEdgeCases) {
  const std::string config_url = mock().base_url() + "/api/keys/config";
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    std::string outcome;  // "tls=…" for the TLS endpoint of a success, else the error text
  };
  const std::string decode = "http: error decoding response body: ";
  const std::vector<Row> rows = {
      {"no QUIC URL, a TLS URL", "GET", "/api/keys/config",
       R"({"org":"a","velko_url":"w","velko_udp_url":"u","velko_tls_url":"tls/h:1"})",
       "auth: GET " + config_url + " returned no velko_quic_url"},
      {"TLS URL absent: derived", "GET", "/api/keys/config",
       R"({"org":"a","velko_url":"w","velko_udp_url":"u","velko_quic_url":"quic/host:443?x=1"})", "tls=tls/host:7443"},
      {"TLS URL null: derived", "GET", "/api/keys/config",
       R"({"org":"a","velko_url":"w","velko_udp_url":"u","velko_quic_url":"quic/h","velko_tls_url":null})",
       "tls=tls/h:7443"},
      {"TLS URL empty: kept", "GET", "/api/keys/config",
       R"({"org":"a","velko_url":"w","velko_udp_url":"u","velko_quic_url":"quic/h:1","velko_tls_url":""})", "tls="},
      {"malformed QUIC URL", "GET", "/api/keys/config",
       R"({"org":"a","velko_url":"w","velko_udp_url":"u","velko_quic_url":"tcp/h:1"})",
       "auth: cannot derive TLS endpoint from malformed QUIC endpoint \"tcp/h:1\""},
      {"token record, empty TLS endpoint: derived", "GET", "/api/qurel/endpoint",
       R"({"org_id":"o","org_slug":"s","quic_endpoint":"quic/q:443","tls_endpoint":"","wss_endpoint":"w"})",
       "tls=tls/q:7443"},
      {"token record without wss_endpoint", "GET", "/api/qurel/endpoint",
       R"({"org_id":"o","org_slug":"s","quic_endpoint":"quic/q:443"})",
       decode + "missing field `wss_endpoint` at line 1 column 1"},
      {"duplicate listed member", "GET", "/api/keys/config",
       R"({"org":"a","org":"b","velko_url":"w","velko_udp_url":"u","velko_quic_url":"quic/h:1"})",
       decode + "duplicate field `org` at line 1 column 12"},
      {"wrong type", "GET", "/api/keys/config", R"({"org":7,"velko_url":"w","velko_udp_url":"u"})",
       decode + "invalid type: integer `7`, expected a string at line 1 column 8"},
      {"not JSON", "GET", "/api/qurel/endpoint", "<html>gateway</html>", decode},
  };
  for (const Row& row : rows) {
    reply_body(row.method, row.path, row.body);
    const auto info = std::string(row.path) == "/api/keys/config" ? by_key(base()) : by_token();
    const std::string got = info ? "tls=" + info->tls_endpoint : info.error();
    if (row.outcome == decode) {
      EXPECT_TRUE(got.starts_with(decode)) << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.outcome) << row.name;
    }
    mock().clear_faults();
  }
}

TEST_F(Cloud, ABodyCutShortIsAnHttpErrorWithTheReadersErrorAsCauseAndNoRecord) {
  // Cut by the connection.
  fault("POST", "/api/keys/token", MockReply{.body = std::string(200, ' ') + "{}", .cut_body = true});
  auto cut = run(auth::exchange_api_key_for_token(base(), key()));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is<Error::Http>()) << cut.error();
  EXPECT_NE(cut.error().to_string().find("error reading response body"), std::string::npos) << cut.error();
  // Cut inside the JSON text.
  reply_body("POST", "/api/keys/token", R"({"token":"t","org_id":"o","org_slug":"s","expires_at":1)");
  auto truncated = run(auth::exchange_api_key_for_token(base(), key()));
  ASSERT_FALSE(truncated);
  const auto* http = truncated.error().get<Error::Http>();
  ASSERT_NE(http, nullptr) << truncated.error();
  ASSERT_TRUE(http->error.cause.has_value());
  EXPECT_EQ(truncated.error().to_string(), "http: error decoding response body: " + *http->error.cause);
  EXPECT_NE(http->error.cause->find("at line 1 column"), std::string::npos) << *http->error.cause;
  texts_.push_back(cut.error().to_string());
  texts_.push_back(truncated.error().to_string());
}

TEST_F(Cloud, AServerCertificateFromAnotherAuthorityIsRefused) {
  CloudMock stranger;  // its authority is never trusted
  auto refused = outcome(run(auth::exchange_api_key_for_token(ApiBase(stranger.base_url()), key())));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("http: error sending request for url (")) << refused.error();
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(Cloud, AnAnswerThatTakesTwelveSecondsEndsTheRequestAtTheTenSecondLimit) {
  fault("POST", "/api/keys/token", MockReply{.body = "{}", .delay = 12s});
  const auto start = std::chrono::steady_clock::now();
  auto late = run(auth::exchange_api_key_for_token(base(), key()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is<Error::Http>()) << late.error();
  EXPECT_NE(late.error().to_string().find("timed out"), std::string::npos) << late.error();
  EXPECT_GE(elapsed, 10s);
  texts_.push_back(late.error().to_string());
}

TEST_F(Cloud, OnlyHttpsOrPlainHttpToALoopbackHostIsAccepted) {
  const std::string port = std::to_string(mock().port());
  for (const std::string& accepted : std::vector<std::string>{"https://api.example", "HTTPS://api.example/", "http://127.0.0.1:" + port,
                                     "http://127.3.4.5", "http://[::1]:" + port, "http://localhost:" + port + "/api",
                                     "http://user@127.0.0.1:1"}) {
    EXPECT_TRUE(auth::check_api_base(ApiBase(accepted))) << accepted;
  }
  const std::string refusal =
      "invalid argument: the API base must use https (plain http is accepted only for loopback hosts)";
  for (const std::string& refused : std::vector<std::string>{"http://example.invalid", "ftp://127.0.0.1:" + port, "http://127.0.0.1.example.invalid",
        "http://localhost.example.invalid", "http://[::2]:1", "http://127.0.0.1@example.invalid", "127.0.0.1:" + port,
        "", "https:/x"}) {
    const auto checked = auth::check_api_base(ApiBase(refused));
    ASSERT_FALSE(checked) << refused;
    EXPECT_EQ(checked.error().to_string(), refusal);
    // Every operation checks first: nothing is sent.
    EXPECT_EQ(exchange(ApiBase(refused)).error(), refusal);
    EXPECT_EQ(by_key(ApiBase(refused)).error(), refusal);
    EXPECT_EQ(outcome(run(auth::fetch_config_token(ApiBase(refused), token(), std::nullopt))).error(), refusal);
    EXPECT_EQ(outcome(run(auth::mint_client_cert(ApiBase(refused), token(), std::nullopt))).error(), refusal);
  }
  EXPECT_TRUE(mock().requests().empty());
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

template <class T, class Read>
std::unique_ptr<T, X509Free> from_pem(std::string_view pem, Read read) {
  std::unique_ptr<BIO, X509Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<T, X509Free>(read(bio.get(), nullptr, nullptr, nullptr));
}

TEST_F(Cloud, AMintedCertificateVerifiesUnderTheMocksAuthorityForTheKeyItCameWith) {
  const auto cert = mint(OrgId("org-7"));
  ASSERT_TRUE(cert) << cert.error();
  auto leaf = from_pem<X509>(cert->cert_pem, PEM_read_bio_X509);
  auto root = from_pem<X509>(cert->ca_chain_pem, PEM_read_bio_X509);
  auto key = from_pem<EVP_PKEY>(cert->key_pem.expose_secret(), PEM_read_bio_PrivateKey);
  ASSERT_TRUE(leaf && root && key);
  EXPECT_TRUE(cert->key_pem.expose_secret().starts_with("-----BEGIN PRIVATE KEY-----"));  // PKCS#8
  std::unique_ptr<X509_STORE, X509Free> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root.get());
  std::unique_ptr<X509_STORE_CTX, X509Free> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
  EXPECT_EQ(cert->org_id, "org-7");
  EXPECT_FALSE(cert->serial.empty());
  std::tm tm{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(leaf.get()), &tm), 1);
  EXPECT_EQ(cert->not_after, timegm(&tm));
  // The signing request the mock received names only CN=velko-sdk, in a version 1 request.
  const auto body = nlohmann::json::parse(mock().requests().back().body);
  EXPECT_EQ(body["org_id"], "org-7");
  auto request = from_pem<X509_REQ>(body["csr_pem"].get<std::string>(), PEM_read_bio_X509_REQ);
  ASSERT_TRUE(request);
  char subject[128];
  X509_NAME_oneline(X509_REQ_get_subject_name(request.get()), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=velko-sdk");
  EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
  EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);  // so no extensions either
}

TEST_F(Cloud, NotAfterIsReadAsRfc3339InUtcAndAnythingElseFailsTheIssue) {
  const auto with_not_after = [](std::string not_after) {
    return MockFault{.reply = {},
                     .rewrite = [not_after](std::string body) {
                       auto answer = nlohmann::json::parse(body);
                       answer["not_after"] = not_after;
                       return answer.dump();
                     }};
  };
  mock().set_fault("POST", "/api/qurel/cert", with_not_after("2030-01-02T00:00:00+02:00"));
  const auto cert = mint();
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(cert->not_after, 1893535200);  // 2030-01-01T22:00:00Z
  mock().set_fault("POST", "/api/qurel/cert", with_not_after("2030-01-02 00:00:00"));
  const auto refused = mint();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "auth: bad not_after: input contains invalid characters");
}

TEST(Rfc3339, ParsesFieldsInRangeIntoUtcSeconds) {
  struct Row {
    const char* text;
    std::expected<std::int64_t, std::string> seconds;
  };
  const std::vector<Row> rows = {
      {"1970-01-01T00:00:00Z", 0},
      {"2030-01-02T00:00:00+02:00", 1893535200},
      {"2030-01-01t22:00:00.123456789z", 1893535200},
      {"1969-12-31T23:59:59-00:00", -1},
      {"2000-02-29T12:00:00+12:30", 951782400 + 43200 - 45000},
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second counts into the next minute
      {"2001-02-29T00:00:00Z", std::unexpected("input is out of range")},
      {"2030-13-01T00:00:00Z", std::unexpected("input is out of range")},
      {"2030-01-01T24:00:00Z", std::unexpected("input is out of range")},
      {"2030-01-01T00:00:00+24:00", std::unexpected("input is out of range")},
      {"2030-01-01T00:00:00", std::unexpected("premature end of input")},
      {"2030-01-01T00:00:00.Z", std::unexpected("input contains invalid characters")},
      {"2030-01-01T00:00:00+0200", std::unexpected("input contains invalid characters")},
      {"2030-01-01T00:00:00Zjunk", std::unexpected("trailing input")},
      {"", std::unexpected("premature end of input")},
  };
  for (const Row& row : rows) EXPECT_EQ(velko::core::internal::parse_rfc3339(row.text), row.seconds) << row.text;
}

TEST(QuicHost, HostOfAQuicEndpointOrTheMalformedText) {
  struct Row {
    const char* endpoint;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"quic/h:443?x", "h"},
      {"quic/h", "h"},
      {"quic/relay.example:443?multistream=1", "relay.example"},
      {"quic/", "auth: cannot derive TLS endpoint from malformed QUIC endpoint \"quic/\""},
      {"quic/:443", "auth: cannot derive TLS endpoint from malformed QUIC endpoint \"quic/:443\""},
      {"tcp/h:1", "auth: cannot derive TLS endpoint from malformed QUIC endpoint \"tcp/h:1\""},
      {"quic", "auth: cannot derive TLS endpoint from malformed QUIC endpoint \"quic\""},
      {"quic/\"h\n", "\"h\n"},
      {"tcp/\"q\"\n", "auth: cannot derive TLS endpoint from malformed QUIC endpoint \"tcp/\\\"q\\\"\\n\""},
  };
  for (const Row& row : rows) {
    const auto host = auth::quic_host(row.endpoint);
    EXPECT_EQ(host ? *host : host.error().to_string(), row.outcome) << row.endpoint;
  }
}

TEST(TokenInfo, ExpiredFromSixtySecondsBeforeItsExpiry) {
  using Clock = std::chrono::system_clock;
  const auto at = [](std::int64_t seconds) { return Clock::time_point(std::chrono::seconds(seconds)); };
  struct Row {
    std::uint64_t expires_at;
    std::int64_t now;
    bool expired;
  };
  const std::vector<Row> rows = {
      {1000, 939, false}, {1000, 940, true}, {1000, 2000, true}, {60, 0, true},
      {59, 0, true},      {0, 0, true},      {61, 0, false},     {1000, -5, false},
  };
  for (const Row& row : rows) {
    const auth::TokenInfo token{.token = "t", .org_id = "o", .org_slug = "s", .expires_at = row.expires_at};
    EXPECT_EQ(token.expired(at(row.now)), row.expired) << row.expires_at << " at " << row.now;
  }
}

}  // namespace
}  // namespace auth_test
