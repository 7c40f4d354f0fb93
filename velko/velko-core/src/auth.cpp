#include <velko/core/auth.hpp>
#include <velko/core/json_write.hpp>
#include <velko/core/strict_json.hpp>
#include <velko/core/text.hpp>

#include <velko/core/internal/rfc3339.hpp>

#include "client_key.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace velko::core::auth {

namespace asio = qurel::asio;

namespace detail::auth {

// Parses `body` and reads its members into `out` by `read(value, out)`.
template <class Record, class Read>
std::expected<Record, std::string> read_body(std::string_view body, Read read) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error().to_string());
  Record out;
  if (auto error = read(*value, out)) return std::unexpected(error->to_string());
  return out;
}

bool success(long status) { return status >= 200 && status <= 299; }

std::string_view method_name(Method method) { return method == Method::get ? "GET" : "POST"; }

// Sends `request` (whose URL is `url` plus `query`) and reads the record of a success.
template <class Record>
asio::awaitable<Result<Record>> request_record(HttpRequest request, const std::string& url,
                                               const ClientOptions& options) {
  auto client = http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const Method method = request.method;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!success(response->status)) {
    co_return std::unexpected(api_rejection(method_name(method), url, response->status, response->body, options));
  }
  auto record = Record::from_json(response->body);
  if (!record) {
    co_return std::unexpected(Error::http(fmt::format("error decoding response body: {}", record.error()), record.error()));
  }
  co_return std::move(*record);
}

std::pair<std::string, std::string> api_key_header(const ApiKey& key) { return {"X-API-Key", key.value}; }

std::pair<std::string, std::string> bearer_header(const BearerToken& token) {
  return {"Authorization", "Bearer " + token.value};
}

// The TLS endpoint the API gave, or else the one derived from its QUIC endpoint.
Result<std::string> tls_endpoint_or_derived(std::optional<std::string> given, std::string_view quic_endpoint) {
  if (given) return std::move(*given);
  auto host = quic_host(quic_endpoint);
  if (!host) return std::unexpected(std::move(host.error()));
  return fmt::format("tls/{}:7443", *host);
}

std::string url_escaped(const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())),
                                                      curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

}  // namespace detail::auth

bool TokenInfo::expired(std::chrono::system_clock::time_point now) const {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::uint64_t seconds = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
  const std::uint64_t limit = expires_at < 60 ? 0 : expires_at - 60;
  return seconds >= limit;
}

std::expected<ExchangeResponse, std::string> ExchangeResponse::from_json(std::string_view body) {
  return detail::auth::read_body<ExchangeResponse>(body, [](const json::J5Value& v, ExchangeResponse& r) {
    return json::read_object(v, "ExchangeResponse",
                             {json::required("token", r.token), json::required("org_id", r.org_id),
                              json::required("org_slug", r.org_slug), json::required("expires_at", r.expires_at)});
  });
}

std::expected<ApiKeyConfigResponse, std::string> ApiKeyConfigResponse::from_json(std::string_view body) {
  return detail::auth::read_body<ApiKeyConfigResponse>(body, [](const json::J5Value& v, ApiKeyConfigResponse& r) {
    return json::read_object(v, "ApiKeyConfigResponse",
                             {json::optional("org_id", r.org_id), json::required("org", r.org),
                              json::required("velko_url", r.velko_url),
                              json::required("velko_udp_url", r.velko_udp_url),
                              json::optional("velko_quic_url", r.velko_quic_url),
                              json::optional("velko_tls_url", r.velko_tls_url)});
  });
}

std::expected<TokenConfigResponse, std::string> TokenConfigResponse::from_json(std::string_view body) {
  std::optional<std::string> tls_endpoint;
  std::optional<std::string> udp_endpoint;
  auto read = detail::auth::read_body<TokenConfigResponse>(body, [&](const json::J5Value& v, TokenConfigResponse& r) {
    return json::read_object(v, "TokenConfigResponse",
                             {json::required("org_id", r.org_id), json::required("org_slug", r.org_slug),
                              json::required("quic_endpoint", r.quic_endpoint),
                              json::optional("tls_endpoint", tls_endpoint),
                              json::optional("udp_endpoint", udp_endpoint),
                              json::required("wss_endpoint", r.wss_endpoint)});
  });
  if (read) {
    read->tls_endpoint = tls_endpoint.value_or("");
    read->udp_endpoint = udp_endpoint.value_or("");
  }
  return read;
}

std::expected<std::string, JsonError> MintCertRequest::to_json() const {
  nlohmann::ordered_json body;
  body["csr_pem"] = csr_pem;
  if (org_id) body["org_id"] = *org_id;
  return json::write(body);
}

std::expected<MintCertResponse, std::string> MintCertResponse::from_json(std::string_view body) {
  return detail::auth::read_body<MintCertResponse>(body, [](const json::J5Value& v, MintCertResponse& r) {
    return json::read_object(v, "MintCertResponse",
                             {json::required("cert_pem", r.cert_pem), json::required("ca_chain_pem", r.ca_chain_pem),
                              json::required("serial", r.serial), json::required("not_after", r.not_after),
                              json::required("org_id", r.org_id)});
  });
}

std::expected<E2eAttestationResponse, std::string> E2eAttestationResponse::from_json(std::string_view body) {
  return detail::auth::read_body<E2eAttestationResponse>(body, [](const json::J5Value& v, E2eAttestationResponse& r) {
    return json::read_object(v, "E2eAttestationResponse",
                             {json::required("attestation", r.attestation),
                              json::required("verify_key_pem", r.verify_key_pem),
                              json::required("expires_in", r.expires_in)});
  });
}

asio::awaitable<Result<TokenInfo>> exchange_api_key_for_token(ApiBase base, ApiKey key, ClientOptions options) {
  if (auto checked = check_api_base(base); !checked) co_return std::unexpected(std::move(checked.error()));
  const std::string url = api_url(base, "/api/keys/token");
  HttpRequest request{.method = Method::post, .url = url, .headers = {detail::auth::api_key_header(key)}, .json_body = {}};
  auto answer = co_await detail::auth::request_record<ExchangeResponse>(std::move(request), url, options);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return TokenInfo{std::move(answer->token), std::move(answer->org_id), std::move(answer->org_slug),
                      answer->expires_at};
}

asio::awaitable<Result<ConnectionInfo>> fetch_config_api_key(ApiBase base, ApiKey key, ClientOptions options) {
  if (auto checked = check_api_base(base); !checked) co_return std::unexpected(std::move(checked.error()));
  const std::string url = api_url(base, "/api/keys/config");
  HttpRequest request{.method = Method::get, .url = url, .headers = {detail::auth::api_key_header(key)}, .json_body = {}};
  auto answer = co_await detail::auth::request_record<ApiKeyConfigResponse>(std::move(request), url, options);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->velko_quic_url) co_return std::unexpected(Error::auth(fmt::format("GET {} returned no velko_quic_url", url)));
  auto tls_endpoint =
      detail::auth::tls_endpoint_or_derived(std::move(answer->velko_tls_url), *answer->velko_quic_url);
  if (!tls_endpoint) co_return std::unexpected(std::move(tls_endpoint.error()));
  co_return ConnectionInfo{.org = std::move(answer->org),
                           .quic_endpoint = std::move(*answer->velko_quic_url),
                           .tls_endpoint = std::move(*tls_endpoint),
                           .udp_endpoint = std::move(answer->velko_udp_url),
                           .wss_endpoint = std::move(answer->velko_url),
                           .org_id = std::move(answer->org_id)};
}

asio::awaitable<Result<ConnectionInfo>> fetch_config_token(ApiBase base, BearerToken token, std::optional<OrgId> org_id,
                                                          ClientOptions options) {
  if (auto checked = check_api_base(base); !checked) co_return std::unexpected(std::move(checked.error()));
  const std::string url = api_url(base, "/api/qurel/endpoint");
  HttpRequest request{.method = Method::get, .url = url, .headers = {detail::auth::bearer_header(token)}, .json_body = {}};
  if (org_id) request.url += "?org_id=" + detail::auth::url_escaped(org_id->value);
  auto answer = co_await detail::auth::request_record<TokenConfigResponse>(std::move(request), url, options);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Here an empty TLS endpoint counts as none.
  auto given = answer->tls_endpoint.empty() ? std::nullopt : std::optional(std::move(answer->tls_endpoint));
  auto tls_endpoint = detail::auth::tls_endpoint_or_derived(std::move(given), answer->quic_endpoint);
  if (!tls_endpoint) co_return std::unexpected(std::move(tls_endpoint.error()));
  co_return ConnectionInfo{.org = std::move(answer->org_slug),
                           .quic_endpoint = std::move(answer->quic_endpoint),
                           .tls_endpoint = std::move(*tls_endpoint),
                           .udp_endpoint = std::move(answer->udp_endpoint),
                           .wss_endpoint = std::move(answer->wss_endpoint),
                           .org_id = std::move(answer->org_id)};
}

asio::awaitable<Result<ClientCert>> mint_client_cert(ApiBase base, BearerToken token, std::optional<OrgId> org_id,
                                                    ClientOptions options) {
  if (auto checked = check_api_base(base); !checked) co_return std::unexpected(std::move(checked.error()));
  auto key = detail::make_client_key();
  if (!key) co_return std::unexpected(std::move(key.error()));
  MintCertRequest body{.csr_pem = std::move(key->csr_pem), .org_id = std::nullopt};
  if (org_id) body.org_id = org_id->value;
  auto body_text = body.to_json();
  if (!body_text) co_return std::unexpected(Error::Json{std::move(body_text.error())});
  const std::string url = api_url(base, "/api/qurel/cert");
  HttpRequest request{.method = Method::post,
                      .url = url,
                      .headers = {detail::auth::bearer_header(token)},
                      .json_body = std::move(*body_text)};
  auto answer = co_await detail::auth::request_record<MintCertResponse>(std::move(request), url, options);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto not_after = internal::parse_rfc3339(answer->not_after);
  if (!not_after) co_return std::unexpected(Error::auth(fmt::format("bad not_after: {}", not_after.error())));
  co_return ClientCert{.cert_pem = std::move(answer->cert_pem),
                       .key_pem = std::move(key->key_pem),
                       .ca_chain_pem = std::move(answer->ca_chain_pem),
                       .serial = std::move(answer->serial),
                       .org_id = std::move(answer->org_id),
                       .not_after = *not_after};
}

Result<std::string> quic_host(std::string_view quic_endpoint) {
  constexpr std::string_view kScheme = "quic/";
  if (quic_endpoint.size() > 4 && quic_endpoint.starts_with(kScheme)) {
    const std::string_view rest = quic_endpoint.substr(kScheme.size());
    const std::string_view host = rest.substr(0, rest.find(':'));
    if (!host.empty()) return std::string(host);
  }
  return std::unexpected(Error::auth(
      fmt::format("cannot derive TLS endpoint from malformed QUIC endpoint {}", debug_quote(quic_endpoint))));
}

}  // namespace velko::core::auth
