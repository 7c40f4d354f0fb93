// The core session: the application's session over the protocol stack, and the operator's road
// into the fabric that makes one.
//  - session::connect resolves the organisation's relay endpoints through the cloud API (by
//    API key: the configuration fetch, then the token exchange; by bearer token: the endpoint
//    fetch), mints a client certificate when mutual TLS is asked for, takes the explicit router
//    endpoint or runs router selection, composes the stack's configuration, opens the stack
//    session toward the relay, sets the key prefix "velko/{org}/" and starts and installs the
//    session's fabric time sync. The first failing step ends it with its error; nothing is
//    retried, no other transport is tried, and what earlier steps produced is released (the
//    client certificate's key wiped).
//  - Session: shared handles of the stack session, the connection it was opened with, its key
//    prefix, its time sync (sessions made by connect) and an optional end-to-end cipher that
//    its owner sets before sharing it. Copies share everything but the cipher, which is copied.
// Thread safety: a Session is a value whose members need no lock; connect may run on any
// executor and any number of connects may run at once.
#pragma once

#include <velko/core/auth.hpp>
#include <velko/core/config.hpp>
#include <velko/core/e2e.hpp>
#include <velko/core/error.hpp>
#include <velko/core/http_client.hpp>
#include <velko/core/time_sync.hpp>

#include <qurel/api/session.hpp>
#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velko::core {

// A bearer token, with the organisation it is for when the caller knows it.
struct Token {
  auth::BearerToken token;
  std::optional<auth::OrgId> org_id{};
};

// How the caller proves itself.
using Credentials = std::variant<auth::ApiKey, Token>;

class Session;
namespace detail {
Session connected_session(qurel::Session stack_session, auth::ConnectionInfo info, TimeSync time_sync);
}  // namespace detail

class Session {
 public:
  // The session of a stack session opened elsewhere (the robot's control session): prefix
  // "velko/{info.org}/", no time sync, no cipher. Never fails.
  static Session from_existing(qurel::Session stack_session, auth::ConnectionInfo info);

  const qurel::Session& stack_session() const { return stack_session_; }
  const auth::ConnectionInfo& info() const { return *info_; }
  // "velko/{org}/".
  const std::string& prefix() const { return *prefix_; }
  // Present for sessions made by connect.
  const std::optional<TimeSync>& time_sync() const { return time_sync_; }
  const std::optional<E2eCipher>& e2e() const { return e2e_; }
  // Set by the owner when end-to-end encryption is configured, before it shares the session.
  void set_e2e(std::optional<E2eCipher> cipher) { e2e_ = std::move(cipher); }

 private:
  friend Session detail::connected_session(qurel::Session, auth::ConnectionInfo, TimeSync);
  Session(qurel::Session stack_session, auth::ConnectionInfo info, std::optional<TimeSync> time_sync);

  qurel::Session stack_session_;
  std::shared_ptr<const auth::ConnectionInfo> info_;
  std::shared_ptr<const std::string> prefix_;
  std::optional<TimeSync> time_sync_;
  std::optional<E2eCipher> e2e_;
};

// What connect resolved: the connection as used (the relay endpoint it connected to), the
// client certificate when mutual TLS was asked for, and the session.
struct ConnectedSession {
  auth::ConnectionInfo info;
  std::optional<auth::ClientCert> cert;
  Session session;
};

struct ConnectOptions {
  // How the stack opens (client or peer, listen endpoints, the selection's time limit).
  QurelOpenOptions open;
  auth::ApiBase base;
  // The relay to connect to; none runs router selection.
  std::optional<std::string> router_endpoint{};
  bool mtls = false;
  Protocol protocol = Protocol::Quic;
  Credentials credentials;
  // Passed to every cloud request (the console named in the credential hint).
  auth::ClientOptions client{};
  // Where the hint of a failed UDP or QUIC open sends the user.
  std::string common_issues_page = "the documentation page on common issues";
};

namespace session {

// Connects as the header says, on the caller's executor (the open itself runs on the App pool;
// the time sync's task on a strand of the caller's executor). Errors: those of the cloud
// requests (auth::*), Auth "router selection failed: {selection's text}", those of the
// configuration builder, and Qurel "could not connect to the relay over {udp|quic|tcp}: {the
// stack's text}" followed, for Udp and Quic, by the hint to let outbound UDP 443 through,
// ending in `common_issues_page`. Cancellation: throws operation_aborted; a cloud request or an
// open already started runs to its end and its result is dropped (a session opened then is
// closed).
qurel::asio::awaitable<Result<ConnectedSession>> connect(ConnectOptions options);

// Puts `endpoint`, unchanged and unchecked, where `protocol` connects: the TLS endpoint for
// Tcp, the QUIC endpoint for Udp and Quic.
void override_router_endpoint(auth::ConnectionInfo& info, Protocol protocol, std::string endpoint);

}  // namespace session
}  // namespace velko::core
