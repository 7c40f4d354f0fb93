#include <velko/core/router_select.hpp>
#include <velko/core/session.hpp>

#include <qurel/api/session.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace velko::core {

namespace asio = boost::asio;

namespace detail::session {

constexpr const char* kLog = "velko_core::session";

std::string_view transport_name(Protocol protocol) {
  switch (protocol) {
    case Protocol::Udp: return "udp";
    case Protocol::Quic: return "quic";
    case Protocol::Tcp: return "tcp";
  }
  return "?";
}

// The relay, the bearer token and the organisation id that step 1 resolves.
struct Resolved {
  auth::ConnectionInfo info;
  auth::BearerToken token;
  std::optional<auth::OrgId> org_id;
};

asio::awaitable<Result<Resolved>> resolve(const ConnectOptions& options) {
  if (const auto* key = std::get_if<auth::ApiKey>(&options.credentials)) {
    auto info = co_await auth::fetch_config_api_key(options.base, *key, options.client);
    if (!info) co_return std::unexpected(std::move(info.error()));
    // Exchanged even when neither a certificate nor a selection will use the token.
    auto token = co_await auth::exchange_api_key_for_token(options.base, *key, options.client);
    if (!token) co_return std::unexpected(std::move(token.error()));
    co_return Resolved{std::move(*info), auth::BearerToken(std::move(token->token)), auth::OrgId(std::move(token->org_id))};
  }
  const Token& given = std::get<Token>(options.credentials);
  auto info = co_await auth::fetch_config_token(options.base, given.token, given.org_id, options.client);
  if (!info) co_return std::unexpected(std::move(info.error()));
  std::optional<auth::OrgId> org_id = given.org_id;
  if (!org_id && info->org_id) org_id.emplace(*info->org_id);
  co_return Resolved{std::move(*info), given.token, std::move(org_id)};
}

Error open_failure(const ConnectOptions& options, std::string_view stack_text) {
  std::string hint;
  if (options.protocol != Protocol::Tcp) {
    hint = fmt::format(
        " — this network may be blocking UDP; ask your firewall admin to allow outbound UDP 443 to the Velko "
        "relays. See {}",
        options.common_issues_page);
  }
  return Error::Qurel{
      fmt::format("could not connect to the relay over {}: {}{}", transport_name(options.protocol), stack_text, hint)};
}

}  // namespace detail::session

Session::Session(qurel::Session stack_session, auth::ConnectionInfo info, std::optional<TimeSync> time_sync)
    : stack_session_(std::move(stack_session)),
      info_(std::make_shared<const auth::ConnectionInfo>(std::move(info))),
      prefix_(std::make_shared<const std::string>(fmt::format("velko/{}/", info_->org))),
      time_sync_(std::move(time_sync)) {}

Session Session::from_existing(qurel::Session stack_session, auth::ConnectionInfo info) {
  return Session(std::move(stack_session), std::move(info), std::nullopt);
}

Session detail::connected_session(qurel::Session stack_session, auth::ConnectionInfo info, TimeSync time_sync) {
  return Session(std::move(stack_session), std::move(info), std::move(time_sync));
}

namespace session {

void override_router_endpoint(auth::ConnectionInfo& info, Protocol protocol, std::string endpoint) {
  (protocol == Protocol::Tcp ? info.tls_endpoint : info.quic_endpoint) = std::move(endpoint);
}

asio::awaitable<Result<ConnectedSession>> connect(ConnectOptions options) {
  using detail::session::kLog;
  auto resolved = co_await detail::session::resolve(options);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  auth::ConnectionInfo info = std::move(resolved->info);

  std::optional<auth::ClientCert> cert;
  if (options.mtls) {
    auto minted = co_await auth::mint_client_cert(options.base, resolved->token, resolved->org_id, options.client);
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    cert.emplace(std::move(*minted));
  }

  if (options.router_endpoint) {
    override_router_endpoint(info, options.protocol, *options.router_endpoint);
  } else {
    auto chosen = co_await router_select::select_router_endpoint(options.base, resolved->token, cert.has_value(),
                                                                 std::nullopt, options.protocol,
                                                                 options.open.select_timeout);
    if (!chosen) co_return std::unexpected(Error::auth(fmt::format("router selection failed: {}", chosen.error())));
    QLOG(info, kLog, "Router selected by active probe: {}", *chosen);
    override_router_endpoint(info, options.protocol, std::move(*chosen));
  }

  auto config = cert ? config::build_qurel_config_with_cert_and_options(info, options.protocol, &*cert, options.open)
                     : config::build_qurel_config_with_options(info, options.protocol, options.open);
  if (!config) co_return std::unexpected(std::move(config.error()));

  // On the App pool, where the blocking open runs it too; no worker of the caller's blocks.
  auto opening = qurel::runtime::spawn(qurel::runtime::QRuntime::App, qurel::Session::new_(std::move(*config)));
  auto joined = co_await opening.join();
  if (!joined) co_return std::unexpected(detail::session::open_failure(options, joined.error().to_string()));
  if (!*joined) co_return std::unexpected(detail::session::open_failure(options, joined->error().to_string()));
  qurel::Session stack = std::move(**joined);

  TimeSync time_sync = TimeSync::start(stack, co_await asio::this_coro::executor);
  time_sync.install_global();
  Session session = detail::connected_session(std::move(stack), info, std::move(time_sync));
  co_return ConnectedSession{std::move(info), std::move(cert), std::move(session)};
}

}  // namespace session
}  // namespace velko::core
