// LinkManagerUnicastUnixSocketStream: the link manager of "unixsock-stream" endpoints, whose
// address is the filesystem path of the socket. Connects to a path; listens on a path while
// holding an exclusive lock on "<path>.lock", one accept task per listener on the acceptor
// pool, every accepted link sent into the new-link channel; reports its listeners.
// Listeners are keyed by their path. An entry leaves the table when del_listener removes it
// (which also deletes the socket file and the lock file) or when its accept task ends by
// itself (which releases the lock and leaves the files). Dropping the manager stops nothing.
// Thread safety: every operation may be called from any thread at the same time.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/listener_table.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qurel::links {

class LinkManagerUnicastUnixSocketStream final : public LinkManagerUnicastTrait {
 public:
  explicit LinkManagerUnicastUnixSocketStream(NewLinkSender sender);
  ~LinkManagerUnicastUnixSocketStream() override;

  // Connects to the endpoint's path (no timeout; metadata and config are not used). The link's
  // source is a random UUID, since a connecting socket has no name (logged at warn level).
  // Error: "Can not create a new UnixSocketStream link bound to \"{path}\": {system error}".
  asio::awaitable<QResult<LinkUnicast>> new_link(EndPoint endpoint) override;
  // Takes the lock, replaces a socket file left at the path by a dead listener, binds and
  // starts the accept task. The table is unchanged by a failure. Errors:
  // "Can not create a new UnixSocketStream listener on {path} - Unable to open lock file: {}",
  // "... - Unable to acquire lock: {}" (a live listener holds the path, in any process),
  // "Can not create a new UnixSocketStream listener on {path}: existing file is not a socket"
  // (anything else at the path is left alone), "Can not create a new UnixSocketStream
  // listener on {path}: {system error}" (bind, own address), "... on {path}" (the bound
  // address is no UTF-8 path), and the EndPoint errors of the listener's endpoint. A held
  // lock, a live socket at the path and a bind refused as in use are of kind AddressInUse.
  asio::awaitable<QResult<Locator>> new_listener(EndPoint endpoint) override;
  // Stops the listener, waits for its accept task, deletes the socket file and the lock file
  // and releases the lock, even when the task ended with an error (that error is then
  // returned). Error: "Can not delete the UnixSocketStream listener because it has not been
  // found: {path}" (ListenerNotFound).
  asio::awaitable<QResult<void>> del_listener(EndPoint endpoint) override;
  asio::awaitable<std::vector<EndPoint>> get_listeners() override;
  // Each listener's endpoint as a locator, unexpanded.
  asio::awaitable<std::vector<Locator>> get_locators() override;

 private:
  const NewLinkSender sender_;
  ListenerTable<std::string> listeners_;
};

// The accept task of one listener: accepted connections become links named by the
// listener's path at the source and a random UUID at the destination, sent into `sender`;
// ends with success when `token` is cancelled. Errors, ending the task: "Can not accept
// UnixSocketStream connections: {}" (own address unreadable), "Can not create a new
// UnixSocketStream link bound to {address}" (not bound to a UTF-8 path).
asio::awaitable<QResult<void>> accept_task_unixsock_stream(
    std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor, task::CancellationToken token,
    NewLinkSender sender);

}  // namespace qurel::links
