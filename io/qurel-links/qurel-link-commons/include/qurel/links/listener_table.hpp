// ListenerTable<Key>: the listeners of one link manager, keyed by what each is bound to (a
// SocketAddr, or a filesystem path as std::string: the only two keys built). An entry holds
// the endpoint listened on, the listener's token, its accept task (run on the acceptor pool)
// and whatever the listener keeps while it runs (`held`, such as a lock). An entry leaves the
// table when remove() takes it or when its task ends by itself; a task removes its own entry
// only, never a later one under the same key. Dropping the table cancels nothing.
// Thread safety: every operation may be called from any thread; the table's lock is never
// held across a suspension.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::task {
class CancellationToken;
}  // namespace qurel::task

namespace qurel::links {

namespace detail {
template <class Key>
struct ListenerTableState;
}  // namespace detail

template <class Key>
class ListenerTable {
 public:
  // `kind` names the listener in the not-found error, with its trailing space ("TCP
  // (WebSocket) "); empty for none.
  explicit ListenerTable(std::string_view kind = "");
  ListenerTable(const ListenerTable&) = delete;
  ListenerTable& operator=(const ListenerTable&) = delete;
  ~ListenerTable();

  // Registers the listener of `key` and starts `task` on the acceptor pool; `task` was built
  // over the bound socket and `token`. The entry is in the table before the task can run, so
  // the task's own removal always comes after it. An entry already under `key` is dropped
  // (its task runs on; what it held is released).
  void add(Key key, protocol::EndPoint endpoint, asio::awaitable<QResult<void>> task, task::CancellationToken token,
           std::shared_ptr<void> held = {});

  // Takes the entry out, cancels its token, waits for its task, then calls `stopped` (when
  // set) before what the entry held is released. Returns the task's result, or its join
  // error. Error: "Can not delete the {kind}listener because it has not been found: {key}",
  // of kind ListenerNotFound (link_errors.hpp); nothing is called then.
  asio::awaitable<QResult<void>> remove(Key key, std::function<void()> stopped = {});

  std::vector<protocol::EndPoint> endpoints() const;
  // Every key with its entry's endpoint.
  std::vector<std::pair<Key, protocol::EndPoint>> entries() const;

 private:
  std::shared_ptr<detail::ListenerTableState<Key>> state_;
};

}  // namespace qurel::links
