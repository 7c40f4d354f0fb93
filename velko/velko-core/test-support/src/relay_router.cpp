#include <velko/core/test_support/relay_ca.hpp>
#include <velko/core/test_support/relay_router.hpp>

#include "open_node.hpp"

#include <qurel/config/config.hpp>

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace velko::core::test_support {

namespace {

// The port of a locator "scheme/host:port[?…]".
std::uint16_t port_of(std::string_view locator) {
  locator = locator.substr(0, locator.find('?'));
  const auto colon = locator.rfind(':');
  std::uint16_t port = 0;
  if (colon != std::string_view::npos) std::from_chars(locator.data() + colon + 1, locator.data() + locator.size(), port);
  return port;
}

}  // namespace

RelayRouter::RelayRouter(RelayRouterOptions options) {
  const qurel::test_pki::IssuedCert cert = options.certificate ? *options.certificate : relay_ca().server();
  std::string tls = fmt::format("listen_certificate_base64: '{}', listen_private_key_base64: '{}'",
                                qurel::test_pki::base64(cert.chain_pem), qurel::test_pki::base64(cert.key_pem));
  if (options.client_ca_pem) {
    tls += fmt::format(", enable_mtls: true, root_ca_certificate_base64: '{}'", qurel::test_pki::base64(*options.client_ca_pem));
  }
  const std::string text = fmt::format(
      "{{mode: 'router', listen: {{endpoints: ['tls/127.0.0.1:0', 'quic/127.0.0.1:0?mixed_rel=auto']}}, "
      "scouting: {{multicast: {{enabled: false}}}}, timestamping: {{enabled: {{router: false, peer: false, client: "
      "false}}}}, transport: {{shared_memory: {{enabled: false}}, link: {{tls: {{{}}}}}}}}}",
      tls);
  auto config = qurel::config::Config::from_json5(text);
  if (!config) throw std::runtime_error("the relay's configuration: " + config.error().to_string());
  auto [session, locators] = open_listening(std::move(*config), "the relay");
  session_.emplace(std::move(session));
  for (const std::string& locator : locators) {
    if (locator.starts_with("tls/")) tls_port_ = port_of(locator);
    if (locator.starts_with("quic/")) quic_port_ = port_of(locator);
  }
  if (tls_port_ == 0 || quic_port_ == 0) throw std::runtime_error("the relay does not listen on TLS and QUIC");
  if (options.time) time_ = std::make_unique<RelayTimeStandIn>(*session_, *options.time);
}

RelayRouter::~RelayRouter() {
  time_.reset();  // its callbacks end before the session goes
}

std::string RelayRouter::tls_endpoint() const { return fmt::format("tls/127.0.0.1:{}", tls_port_); }
std::string RelayRouter::quic_endpoint() const { return fmt::format("quic/127.0.0.1:{}", quic_port_); }

}  // namespace velko::core::test_support
