// QuicLinkManager: what the QUIC link managers share (the stream kind's, the datagram
// kind's): a new-link sender and a listener table whose listeners each run one accept task
// on the acceptor pool and hand every accepted link to the channel. A kind adds its new_link
// and says how its listeners accept (streams or not, the throttle, its callback).
// Endpoint texts in errors and logs are the redacted form (private keys hidden).
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/quic_common/quic_link_connection.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <vector>

namespace qurel::links::quic {

class QuicLinkManager : public LinkManagerUnicastTrait {
 public:
  // Errors: QuicServer::create's; the table's.
  asio::awaitable<QResult<Locator>> new_listener(EndPoint endpoint) override;
  // Errors: get_quic_addr's; "Can not delete the listener because it has not been found: {}".
  asio::awaitable<QResult<void>> del_listener(EndPoint endpoint) override;
  // The listened endpoints with their config parts (keys included: redact them before
  // showing them anywhere).
  asio::awaitable<std::vector<EndPoint>> get_listeners() override;
  asio::awaitable<std::vector<Locator>> get_locators() override;

 protected:
  struct Listening {
    bool with_streams;
    std::chrono::microseconds throttle;
    QuicAcceptorCallback callback;
  };
  QuicLinkManager(NewLinkSender sender, Listening listening)
      : sender_(std::move(sender)), listening_(std::move(listening)) {}

  const NewLinkSender sender_;

 private:
  const Listening listening_;
  ListenersUnicastIP listeners_;
};

}  // namespace qurel::links::quic
