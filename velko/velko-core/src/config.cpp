#include <velko/core/base64.hpp>
#include <velko/core/config.hpp>
#include <velko/core/internal/config_document.hpp>
#include <velko/core/json_write.hpp>

#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velko::core {

QurelOpenOptions QurelOpenOptions::client() {
  QurelOpenOptions options;
  options.mode = "client";
  return options;
}

QurelOpenOptions QurelOpenOptions::peer(std::vector<std::string> listen) {
  QurelOpenOptions options;
  options.mode = "peer";
  options.listen = std::move(listen);
  return options;
}

std::vector<std::string> QurelOpenOptions::listen_endpoints() const {
  if (!listen.empty()) return listen;
  return {"udp/0.0.0.0:7887", "tcp/0.0.0.0:7887"};
}

namespace config {

namespace detail::config {

bool is_quic(std::string_view endpoint) { return endpoint.size() > 4 && endpoint.starts_with("quic/"); }

// A parameter's key: its text before the first "=", or all of it.
std::string_view key_of(std::string_view parameter) { return parameter.substr(0, parameter.find('=')); }

// Sets `key` to `value` in `parameters`: replaces the first parameter with that key, else
// appends one.
void set_parameter(std::vector<std::string>& parameters, std::string_view key, std::string_view value) {
  std::string parameter = std::string(key) + "=" + std::string(value);
  const auto same = std::find_if(parameters.begin(), parameters.end(),
                                 [&](const std::string& p) { return key_of(p) == key; });
  if (same != parameters.end()) {
    *same = std::move(parameter);
  } else {
    parameters.push_back(std::move(parameter));
  }
}

// The ";"-separated pieces of a parameter text, empty ones included.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find(';', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The scheme of an endpoint: its text before the first "/".
std::string_view scheme_of(std::string_view endpoint) { return endpoint.substr(0, endpoint.find('/')); }

}  // namespace detail::config

std::string quic_endpoint_with_1_9_params(std::string_view endpoint) {
  using namespace detail::config;
  if (!is_quic(endpoint)) return std::string(endpoint);
  const auto mark = endpoint.find('?');
  const std::string_view base = endpoint.substr(0, mark);
  const std::string_view text = mark == std::string_view::npos ? std::string_view() : endpoint.substr(mark + 1);
  std::vector<std::string> parameters;
  for (const std::string_view piece : pieces(text)) {
    if (!piece.empty()) parameters.emplace_back(piece);
  }
  set_parameter(parameters, "multistream", "1");
  set_parameter(parameters, "mixed_rel", "1");
  std::string out(base);
  out += '?';
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (i > 0) out += ';';
    out += parameters[i];
  }
  return out;
}

std::string quic_endpoint_with_cwnd_cap(std::string_view endpoint, std::uint32_t cap_kbps) {
  using namespace detail::config;
  if (cap_kbps == 0 || !is_quic(endpoint)) return std::string(endpoint);
  const auto mark = endpoint.find('?');
  if (mark != std::string_view::npos) {
    for (const std::string_view piece : pieces(endpoint.substr(mark + 1))) {
      if (key_of(piece) == "cwnd_cap_kbps") return std::string(endpoint);
    }
  }
  return std::string(endpoint) + (mark != std::string_view::npos ? ";" : "?") + "cwnd_cap_kbps=" +
         std::to_string(cap_kbps);
}

MtlsTlsFields mtls_tls_fields(std::string_view cert_pem, std::string_view key_pem) {
  return MtlsTlsFields{.certificate_base64 = base64::encode(cert_pem),
                       .private_key_base64 = qurel::config::SecretString(base64::encode(key_pem))};
}

}  // namespace config

Result<std::string> internal::qurel_config_document(const auth::ConnectionInfo& info, Protocol protocol,
                                                    const auth::ClientCert* cert, const QurelOpenOptions& options) {
  using config::detail::config::scheme_of;
  using config::mtls_tls_fields;
  using config::MtlsTlsFields;
  using config::quic_endpoint_with_1_9_params;
  std::string connect;
  switch (protocol) {
    case Protocol::Udp:
      QLOG(warn, "velko_core::config", "Protocol::Udp is no longer reachable on routers; falling back to QUIC");
      [[fallthrough]];
    case Protocol::Quic: connect = quic_endpoint_with_1_9_params(info.quic_endpoint); break;
    case Protocol::Tcp: connect = info.tls_endpoint; break;
  }
  const bool peer = options.mode == "peer";
  std::vector<std::string> protocols;
  const auto add_protocol = [&](std::string_view scheme) {
    if (std::find(protocols.begin(), protocols.end(), scheme) == protocols.end()) protocols.emplace_back(scheme);
  };
  add_protocol(connect.find('/') == std::string::npos ? std::string_view("quic") : scheme_of(connect));
  const std::vector<std::string> listen = options.listen_endpoints();
  if (peer) {
    for (const std::string& endpoint : listen) {
      if (endpoint.find('/') != std::string::npos) add_protocol(scheme_of(endpoint));
    }
  }

  nlohmann::json document;
  document["mode"] = options.mode;
  document["connect"] = {{"endpoints", nlohmann::json::array({connect})},
                         {"timeout_ms", 15000},
                         {"exit_on_failure", !peer},
                         {"retry", {{"period_init_ms", 500}, {"period_max_ms", 5000}, {"period_increase_factor", 2.0}}}};
  // Only routers stamp: a client or peer node would re-stamp, with its own lagging clock, the
  // fabric-time stamp of a control sample more than 500 ms ahead of it, and the stale filter
  // would then drop fresh control on exactly the hosts fabric time is for. A relay's clock is
  // the fabric clock, which such a stamp does not run ahead of.
  document["timestamping"]["enabled"] = {{"router", true}, {"peer", false}, {"client", false}};
  document["scouting"] = {{"multicast", {{"enabled", peer}}}, {"gossip", {{"enabled", peer}}}};
  document["transport"]["link"]["protocols"] = protocols;
  if (cert != nullptr) {
    const MtlsTlsFields tls = mtls_tls_fields(cert->cert_pem, cert->key_pem.expose_secret());
    document["transport"]["link"]["tls"] = {
        {"enable_mtls", true},
        {"connect_certificate_base64", tls.certificate_base64},
        {"connect_private_key_base64", tls.private_key_base64.expose_secret()},
    };
  }
  if (peer) document["listen"]["endpoints"] = listen;

  auto text = json::write(document);
  if (!text) return std::unexpected(Error::Json{std::move(text.error())});
  return std::move(*text);
}

namespace config {

Result<qurel::config::Config> build_qurel_config_with_cert_and_options(const auth::ConnectionInfo& info,
                                                                       Protocol protocol,
                                                                       const auth::ClientCert* cert,
                                                                       const QurelOpenOptions& options) {
  auto text = internal::qurel_config_document(info, protocol, cert, options);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = qurel::config::Config::from_json5(*text);
  if (!config) return std::unexpected(Error::config(config.error().to_string()));
  return std::move(*config);
}

Result<qurel::config::Config> build_qurel_config_with_options(const auth::ConnectionInfo& info, Protocol protocol,
                                                              const QurelOpenOptions& options) {
  return build_qurel_config_with_cert_and_options(info, protocol, nullptr, options);
}

}  // namespace config
}  // namespace velko::core
