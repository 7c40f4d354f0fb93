// LinkManagerUnicastTls: the link manager of "tls" endpoints. Connects as a TLS client
// (server name checked unless turned off, client certificate under mTLS), listens with one
// accept task per listener on the acceptor pool, whose handshakes run concurrently, each
// under its deadline, and hands every accepted link to the new-link channel.
// Endpoint texts in its errors and logs are the redacted form (private keys hidden).
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/links/accept_loop.hpp>
#include <qurel/links/link_cert_expiration.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/new_link_channel.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace qurel::links {

class LinkManagerUnicastTls final : public LinkManagerUnicastTrait {
 public:
  // `clock` serves the expiry watchers of the links this manager dials (tests move a fake one).
  explicit LinkManagerUnicastTls(NewLinkSender sender, ExpirationClock clock = system_expiration_clock())
      : sender_(std::move(sender)), clock_(std::move(clock)) {}

  // Errors, in order: the server name's and the address's; "Using Config options `iface` and
  // `bind` in conjunction is unsupported at this time iface \"bind\"" (before any TLS setting
  // is read); "Can not create a new TLS link to {endpoint}: {cause}" for the client settings;
  // "Can not create a new TLS link bound to {server name}: {cause}" for the connection and the
  // handshake (a refused server certificate adds OpenSSL's reason: "certificate verify failed
  // (SSL routines): hostname mismatch"); the server chain's parse error.
  asio::awaitable<QResult<LinkUnicast>> new_link(EndPoint endpoint) override;
  // Errors: the address's and host's; "Cannot create a new TLS listener on {addr}. {cause}"
  // (server settings); "Can not create a new TLS listener on {addr}: {cause}" (socket; of
  // kind AddressInUse when another socket holds the address).
  asio::awaitable<QResult<Locator>> new_listener(EndPoint endpoint) override;
  // Error: the table's "Can not delete the listener because it has not been found: {}"
  // (ListenerNotFound).
  asio::awaitable<QResult<void>> del_listener(EndPoint endpoint) override;
  // The listened endpoints with their metadata and config parts (keys included: redact them
  // before showing them anywhere).
  asio::awaitable<std::vector<EndPoint>> get_listeners() override;
  asio::awaitable<std::vector<Locator>> get_locators() override;

 private:
  const NewLinkSender sender_;
  const ExpirationClock clock_;
  ListenersUnicastIP listeners_;
};

struct TlsAcceptConfig {
  std::shared_ptr<asio::ssl::context> server_config;
  std::chrono::milliseconds handshake_timeout;
  bool close_link_on_expiration = false;
};

// The accept task of one TLS listener. Each connection's handshake runs on its own, bounded
// by the timeout; outcomes are handled in the order the handshakes finish: a failure is
// logged with the hint and followed by the throttle pause, a success becomes a link sent
// into `sender`. Ends with success when `token` is cancelled; handshakes then in flight are
// abandoned (their connections close at their deadline at the latest, without a link).
asio::awaitable<QResult<void>> accept_task_tls(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                               TlsAcceptConfig config, task::CancellationToken token,
                                               NewLinkSender sender, Sleeper sleep = sleep_for);

}  // namespace qurel::links
