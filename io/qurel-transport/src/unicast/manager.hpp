// The transport manager's table of unicast transports, one per peer node, and what each
// transport keeps of its manager (TransportManagerRef): the shared settings, the table, and
// the task set for tasks that must outlive a link or the transport's own tasks.
// The table owns its transports; lookups hand out TransportUnicast handles. Its lock is an
// asynchronous mutex taken for the length of one operation; no transport is closed and no
// handler is called under it. Once the manager's close has marked it closing (under the same
// lock), the table takes no transport any more: a transport creation checks the mark where it
// would insert, so no transport can outlive the close.
// Thread safety: every member may be called from any thread (the blocking list only from
// outside the runtime's tasks).
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/async_mutex.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "manager_config.hpp"
#include "transport_table.hpp"

namespace qurel::transport {

class TransportUnicastTrait;
class TransportUnicastInner;
class TransportEventHandler;

class TransportUnicastTable {
 public:
  using Map = std::unordered_map<protocol::QurelIdProto, std::shared_ptr<TransportUnicastInner>>;
  // What the lock guards.
  using Entries = TransportEntries<Map>;

  asio::awaitable<std::optional<TransportUnicast>> get_transport_unicast(const protocol::QurelIdProto& qid);
  asio::awaitable<std::vector<TransportUnicast>> get_transports_unicast();
  // The same, from synchronous code: at once when the table is free, else blocking the
  // calling thread; never from inside a runtime task.
  std::vector<TransportUnicast> get_transports_unicast_blocking();

  // Removes the peer's entry when it is `transport` (a closing transport never evicts
  // another one of the same peer); a null `transport` removes whatever entry the peer has.
  // Error, logged at trace level: "Can not delete the transport of peer: {}" when the peer
  // has no entry; an entry that is another transport stays, and that is not an error.
  asio::awaitable<QResult<void>> del_transport_unicast(const protocol::QurelIdProto& qid,
                                                       const TransportUnicastTrait* transport);

  // Takes every transport out (the table is left empty); with `closing`, also marks the table
  // closing in the same step.
  asio::awaitable<Map> take_all(bool closing);

  // The table, locked: the creation of a transport holds it from the lookup to the insertion.
  asio::awaitable<sync::AsyncMutex<Entries>::Guard> lock() { co_return co_await transports_.lock(); }

  // Announces the transport to `handler` and installs the handler it returns. Error: the
  // handler's, unchanged (nothing is installed).
  static QResult<void> notify_new_transport_unicast(TransportEventHandler& handler,
                                                    const std::shared_ptr<TransportUnicastTrait>& transport);
  // Announces `link` to the transport's callback on the blocking pool, when it has one.
  // Error: the failure of that blocking job.
  static asio::awaitable<QResult<void>> notify_new_link_unicast(std::shared_ptr<TransportUnicastTrait> transport,
                                                                links::Link link);

 private:
  sync::AsyncMutex<Entries> transports_;
};

struct TransportManagerRef {
  std::shared_ptr<const TransportManagerConfig> config;
  std::shared_ptr<TransportUnicastTable> table;
  // Tasks that outlive a link's own tasks (link removal, finalising, closing).
  std::shared_ptr<task::TaskController> tasks;
};

}  // namespace qurel::transport
