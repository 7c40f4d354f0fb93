// LinkManagerUnicastTcp: the link manager of "tcp" endpoints. Connects (trying every
// resolved address in order), listens (one accept task per listener on the acceptor pool,
// every accepted link sent into the new-link channel) and reports its listeners.
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/links/accept_loop.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/listeners_unicast_ip.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tcp/tcp_link_config.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <vector>

namespace qurel::links {

class LinkManagerUnicastTcp final : public LinkManagerUnicastTrait {
 public:
  explicit LinkManagerUnicastTcp(NewLinkSender sender) : sender_(std::move(sender)) {}

  // Errors: the resolver's; "Using Config options `iface` and `bind` in conjunction is
  // unsupported at this time iface \"bind\"" (before "bind" is resolved or any socket made);
  // the config errors of TcpLinkConfig; "Can not create a new TCP link bound to {}: [..]".
  asio::awaitable<QResult<LinkUnicast>> new_link(EndPoint endpoint) override;
  // Errors: the resolver's and config errors; "{addr}: {system error}" inside
  // "Can not create a new TCP listener bound to {}: [..]", of kind AddressInUse when another
  // socket held an address tried.
  asio::awaitable<QResult<Locator>> new_listener(EndPoint endpoint) override;
  // Error: "Can not delete the TCP listener bound to {}: [..]", of kind ListenerNotFound when
  // no address tried had a listener.
  asio::awaitable<QResult<void>> del_listener(EndPoint endpoint) override;
  asio::awaitable<std::vector<EndPoint>> get_listeners() override;
  asio::awaitable<std::vector<Locator>> get_locators() override;

  // Tries `addrs` in order, skipping multicast ones; the first connection wins. Error:
  // "Can not create a new TCP link bound to {endpoint}: [one error per address tried]"
  // (["No TCP unicast addresses available"] when none was tried).
  static asio::awaitable<QResult<LinkUnicast>> connect_first(const EndPoint& endpoint,
                                                             const std::vector<SocketAddr>& addrs,
                                                             const TcpLinkConfig& config);

 private:
  const NewLinkSender sender_;
  ListenersUnicastIP listeners_;
};

// The accept task of one TCP listener: accepted connections become LinkUnicastTcp links sent
// into `sender`; ends with success when `token` is cancelled.
asio::awaitable<QResult<void>> accept_task_tcp(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                               task::CancellationToken token, NewLinkSender sender,
                                               Sleeper sleep = sleep_for);

}  // namespace qurel::links
