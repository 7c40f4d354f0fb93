// LinkManagerUnicastWs: the link manager of "ws" endpoints. Opens links (client handshake to
// the first resolved address), runs listeners (one accept task each on the acceptor pool;
// every accepted connection gets its server handshake in a task of its own, so a slow or
// failing client holds up nobody) and reports them. It keeps its own listener table, keyed
// by the bound socket address. Dropping the manager leaves its listeners running.
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/accept_loop.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/listener_table.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/ws/ws_addr.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace qurel::links {

class LinkManagerUnicastWs final : public LinkManagerUnicastTrait {
 public:
  // `handshake_timeout` bounds each accepted connection's opening handshake, and the closing
  // handshake of every link the manager makes.
  explicit LinkManagerUnicastWs(NewLinkSender sender,
                                std::chrono::milliseconds handshake_timeout = WS_HANDSHAKE_TIMEOUT);
  ~LinkManagerUnicastWs() override;

  // No time limit of its own. Errors: get_ws_url's; "Can not create a new WebSocket link
  // bound to {url}: {}" with the connect, handshake or address error.
  asio::awaitable<QResult<LinkUnicast>> new_link(EndPoint endpoint) override;
  // Errors: get_ws_addr's; "Can not create a new TCP (WebSocket) listener on {addr}: {}" (of
  // kind AddressInUse when another socket holds the address); EndPoint's size error. None
  // logged.
  asio::awaitable<QResult<Locator>> new_listener(EndPoint endpoint) override;
  // The endpoint must carry the bound port. Errors: get_ws_addr's; "Can not delete the TCP
  // (WebSocket) listener because it has not been found: {addr}" (ListenerNotFound; trace);
  // the accept task's own error or its join error.
  asio::awaitable<QResult<void>> del_listener(EndPoint endpoint) override;
  asio::awaitable<std::vector<EndPoint>> get_listeners() override;
  // A listener on a specified address gives its own locator; one on 0.0.0.0 (::) gives one
  // per local IPv4 (IPv6) address that is neither loopback nor multicast.
  asio::awaitable<std::vector<Locator>> get_locators() override;

 private:
  const NewLinkSender sender_;
  const std::chrono::milliseconds handshake_timeout_;
  ListenerTable<SocketAddr> listeners_;
};

// The accept task of one listener: accepted connections get their server handshake (bounded
// by `handshake_timeout`) in tasks of their own, and each completed one becomes a
// LinkUnicastWs sent into `sender`. Ends with success when `token` is cancelled, after the
// handshakes in flight were stopped.
asio::awaitable<QResult<void>> accept_task_ws(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                              task::CancellationToken token, NewLinkSender sender,
                                              std::chrono::milliseconds handshake_timeout,
                                              Sleeper sleep = sleep_for);

// The locators of a listener bound to `bound` with `endpoint`, expanded over `local` (the
// machine's addresses, in order) when `bound` is unspecified.
std::vector<Locator> ws_listener_locators(const EndPoint& endpoint, const SocketAddr& bound,
                                          const std::vector<asio::ip::address>& local);

}  // namespace qurel::links
