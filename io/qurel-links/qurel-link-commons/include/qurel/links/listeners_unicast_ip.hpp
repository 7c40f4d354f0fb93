// ListenersUnicastIP: the listener table of the IP link managers (a ListenerTable keyed by the
// bound socket address). Each entry holds the endpoint really listened on, the listener's
// token (a child of the table's) and its accept task, which runs on the acceptor pool. An
// entry leaves the table when del_listener removes it or when its task ends. Cancelling the
// table's token stops every listener; dropping the table cancels nothing.
// Thread safety: every operation may be called from any thread; the map's lock is never
// held across a suspension.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/listener_table.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <vector>

namespace qurel::links {

class ListenersUnicastIP {
 public:
  ListenersUnicastIP();
  ListenersUnicastIP(const ListenersUnicastIP&) = delete;
  ListenersUnicastIP& operator=(const ListenersUnicastIP&) = delete;
  ~ListenersUnicastIP();

  // The table's token: make each listener's token as its child.
  const task::CancellationToken& token() const { return token_; }

  // Registers the listener of `address` and starts `task` on the acceptor pool. `task` was
  // built over the bound socket and a clone of `token`. An entry already at `address` is
  // replaced (its task runs on). When the task ends it removes its own entry only.
  QResult<void> add_listener(protocol::EndPoint endpoint, SocketAddr address, asio::awaitable<QResult<void>> task,
                             task::CancellationToken token);

  // Removes the entry, cancels its token and waits for its task: the task's result, or the
  // join error. Error: "Can not delete the listener because it has not been found: {}", of
  // kind ListenerNotFound.
  asio::awaitable<QResult<void>> del_listener(SocketAddr address);
  // del_listener for each non-multicast address of `addrs` in order, until one succeeds (an
  // endpoint's resolved addresses). Error: one error per address tried; none when no address
  // was tried.
  asio::awaitable<std::expected<void, std::vector<QError>>> del_first_of(std::vector<SocketAddr> addrs);

  std::vector<protocol::EndPoint> get_endpoints() const;
  // An entry on a specified address gives its endpoint's locator; one on 0.0.0.0 or :: gives
  // a locator per local address (of the "iface" config key's interface when set), with the
  // entry's port and the endpoint's metadata. An expanded locator that would exceed the
  // endpoint size limit is skipped.
  std::vector<protocol::Locator> get_locators() const;

 private:
  ListenerTable<SocketAddr> table_;
  task::CancellationToken token_;
};

}  // namespace qurel::links
