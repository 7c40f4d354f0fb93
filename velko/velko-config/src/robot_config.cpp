#include <velko/config/robot_config.hpp>
#include <velko/config/robot_config_response.hpp>
#include <velko/config/robot_name.hpp>

#include <velko/core/config.hpp>

#include <qurel/log/log.hpp>

#include <fmt/format.h>

#include <utility>

namespace velko::config {

namespace {

constexpr std::string_view kLog = "velko_network::robot_runtime";

core::BoxedError failed(std::string text, std::optional<std::string> cause = std::nullopt) {
  return core::BoxedError(std::move(text), std::move(cause));
}

// The router endpoint the response gives for `protocol`; nothing when the response lacks it.
std::optional<std::string> router_endpoint_for(std::string_view protocol, const RobotConfigResponse& response) {
  if (protocol == "udp") return response.velko_udp_url;
  if (protocol == "tcp") {
    std::string endpoint = response.velko_udp_url;
    if (const auto at = endpoint.find("udp/"); at != std::string::npos) endpoint.replace(at, 4, "tcp/");
    return endpoint;
  }
  if (!response.velko_quic_url) return std::nullopt;
  return core::config::quic_endpoint_with_1_9_params(*response.velko_quic_url);
}

// The client's own words, without the display prefix of their kind ("http: ", ...).
std::string plain_text(const core::Error& error) {
  if (const auto* http = error.get<core::Error::Http>()) return http->error.text;
  if (const auto* invalid = error.get<core::Error::Invalid>()) return invalid->text;
  return error.to_string();
}

core::BoxedError fetch_failure(const core::Error& error) {
  return failed(fmt::format("Failed to fetch config from API: {}", plain_text(error)), error.cause());
}

}  // namespace

std::string Config::get_robot_name() const {
  if (robot_id) return *robot_id;
  if (robot_name) return *robot_name;
  return generate_robot_name();
}

qurel::asio::awaitable<std::expected<void, core::BoxedError>> Config::fetch_from_api(core::auth::ApiBase base) {
  if (!api_key) co_return std::unexpected(failed("api_key is required (set in config file, --api-key, or VELKO_API_KEY env var)"));
  // The key must never reach a host in clear text: the base is checked before anything is sent.
  if (auto checked = core::auth::check_api_base(base); !checked) co_return std::unexpected(fetch_failure(checked.error()));
  QLOG(info, kLog, "Fetching config from API ({})...", base.url);

  auto client = core::auth::http_client();
  if (!client) co_return std::unexpected(fetch_failure(client.error()));
  core::auth::HttpRequest request;
  request.method = core::auth::Method::get;
  request.url = core::auth::api_url(base, "/api/keys/config");
  request.headers.emplace_back("x-api-key", *api_key);
  request.identify = false;  // the request carries the key alone
  auto response = co_await client->send(std::move(request));
  if (!response) co_return std::unexpected(fetch_failure(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(failed(fmt::format("API returned error {} {}: {}", response->status,
                                                 core::auth::reason_phrase(response->status), response->body)));
  }
  auto parsed = RobotConfigResponse::from_json(response->body);
  if (!parsed) co_return std::unexpected(failed(fmt::format("Failed to parse API response: {}", parsed.error().to_string())));

  // Everything is computed before the configuration is touched.
  auto endpoint = router_endpoint_for(qurel.protocol, *parsed);
  if (!endpoint) co_return std::unexpected(failed("API config response missing velko_quic_url"));
  router_endpoint = std::move(*endpoint);
  org = std::move(parsed->org);
  org_id = std::move(parsed->org_id);
  supabase_url = std::move(parsed->supabase_url);
  p2p_verify_pubkey = std::move(parsed->p2p_verify_pubkey);
  telemetry_enabled = parsed->telemetry_enabled;
  robot_id = robot_name ? *robot_name : generate_robot_name();
  co_return std::expected<void, core::BoxedError>{};
}

}  // namespace velko::config
