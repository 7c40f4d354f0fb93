#include <velko/media_testing/media_session_pair.hpp>

#include <velko/core/config.hpp>

#include <qurel/test_pki/test_ca.hpp>

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>
#include <string_view>

namespace velko::media_testing {

namespace {

// One CA per process issues the operator side's certificate; the robot side trusts its root.
struct OperatorPki {
  qurel::test_pki::TestCa ca = qurel::test_pki::TestCa::root("Velko media test CA");
  qurel::test_pki::IssuedCert cert = ca.server();
};
const OperatorPki& operator_pki() {
  static const OperatorPki pki;
  return pki;
}

std::uint16_t port_of(std::string_view locator) {
  locator = locator.substr(0, locator.find('?'));
  const auto colon = locator.rfind(':');
  std::uint16_t port = 0;
  if (colon != std::string_view::npos) std::from_chars(locator.data() + colon + 1, locator.data() + locator.size(), port);
  if (port == 0) throw std::runtime_error(fmt::format("the operator side listens on no port: {}", locator));
  return port;
}

std::string quoted(std::string_view text) { return fmt::format("'{}'", text); }

}  // namespace

MediaSessionPair::MediaSessionPair(MediaSessionPairOptions options)
    : MediaSessionPair(options, std::make_shared<std::unique_ptr<ImpairRelay>>()) {}

MediaSessionPair::MediaSessionPair(const MediaSessionPairOptions& options, RelaySlot slot)
    : LoopbackPair([&] {
        core::test_support::LoopbackPairOptions pair;
        pair.settings = options.settings;
        const bool quic = options.link == MediaLink::quic_mixed;
        if (quic) {
          const OperatorPki& pki = operator_pki();
          pair.listen = core::config::quic_endpoint_with_1_9_params("quic/127.0.0.1:0");
          pair.first_settings = {
              {"transport/link/tls/listen_certificate_base64", quoted(qurel::test_pki::base64(pki.cert.chain_pem))},
              {"transport/link/tls/listen_private_key_base64", quoted(qurel::test_pki::base64(pki.cert.key_pem))}};
          pair.second_settings = {
              {"transport/link/tls/root_ca_certificate_base64", quoted(qurel::test_pki::base64(pki.ca.cert_pem()))}};
        } else {
          pair.listen = "udp/127.0.0.1:0";
        }
        pair.connect_to = [quic, slot, through = options.through_relay,
                           seed = options.relay_seed](const std::string& locator) {
          std::uint16_t port = port_of(locator);
          if (through) {
            *slot = std::make_unique<ImpairRelay>(port, seed);
            port = (*slot)->port();
          }
          return quic ? core::config::quic_endpoint_with_1_9_params(fmt::format("quic/127.0.0.1:{}", port))
                      : fmt::format("udp/127.0.0.1:{}", port);
        };
        return pair;
      }()),
      relay_(std::move(*slot)) {
  core::auth::ConnectionInfo info;
  info.org = options.org;
  operator_core_.emplace(core::Session::from_existing(first(), std::move(info)));
}

MediaSessionPair::~MediaSessionPair() {
  // The sessions close while the relay still carries their goodbyes.
  operator_core_.reset();
  release_second();
  release_first();
}

}  // namespace velko::media_testing
