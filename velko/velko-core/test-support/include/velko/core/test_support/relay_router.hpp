// RelayRouter: a relay in tests, a router-mode stack session listening on "tls/127.0.0.1:0" and
// "quic/127.0.0.1:0" with a server certificate of relay_ca() (or one given), asking clients for
// no certificate or requiring one under a given CA, optionally hosting a RelayTimeStandIn.
// Its own timestamping is off: a real relay's clock is the fabric clock, which the stand-in's
// offset only simulates, and this router would otherwise re-stamp what passes through it with
// the host's clock. Its QUIC listener offers mixed reliability ("mixed_rel=auto"), so that
// clients asking for multistream and mixed reliability find a protocol in common.
// Thread safety: every member may be called from any thread.
#pragma once

#include <velko/core/test_support/relay_time_standin.hpp>

#include <qurel/api/session.hpp>
#include <qurel/test_pki/test_ca.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velko::core::test_support {

struct RelayRouterOptions {
  // The server certificate (and its key); relay_ca().server() when none.
  std::optional<qurel::test_pki::IssuedCert> certificate{};
  // PEM of the CA whose client certificates the router requires; none asks for none.
  std::optional<std::string> client_ca_pem{};
  // Hosts a time stand-in with these options when given.
  std::optional<RelayTimeStandInOptions> time{};
};

class RelayRouter {
 public:
  // Opens and starts the router; throws std::runtime_error with the stack's text when it cannot.
  explicit RelayRouter(RelayRouterOptions options = {});
  RelayRouter(const RelayRouter&) = delete;
  RelayRouter& operator=(const RelayRouter&) = delete;
  ~RelayRouter();

  const qurel::Session& session() const { return *session_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t quic_port() const { return quic_port_; }
  // "tls/127.0.0.1:{port}", "quic/127.0.0.1:{port}".
  std::string tls_endpoint() const;
  std::string quic_endpoint() const;
  // The hosted stand-in; null without one.
  RelayTimeStandIn* time() const { return time_.get(); }

 private:
  std::optional<qurel::Session> session_;
  std::unique_ptr<RelayTimeStandIn> time_;
  std::uint16_t tls_port_ = 0;
  std::uint16_t quic_port_ = 0;
};

}  // namespace velko::core::test_support
