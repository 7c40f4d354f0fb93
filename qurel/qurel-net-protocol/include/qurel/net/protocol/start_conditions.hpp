// StartConditions: the gate on which a starting peer waits until every connection it started
// has finished its initial exchange. Connectors, the gossip's connect tasks and the peer
// strategy add and terminate entries (one per connection attempt, never removed); once every
// entry is terminated a single permit is given, remembered when nobody waits yet, and
// notified() takes it.
// The operations never wait: each holds an internal mutex only for its own duration, so the
// strategies call them from synchronous code under the tables' lock.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/qurel_id.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace qurel::net_protocol {

struct PeerConnector {
  std::optional<::qurel::protocol::QurelIdProto> qid;
  bool terminated = false;

  friend bool operator==(const PeerConnector&, const PeerConnector&) = default;
};

class StartConditions {
 public:
  StartConditions();
  ~StartConditions();
  StartConditions(const StartConditions&) = delete;
  StartConditions& operator=(const StartConditions&) = delete;

  // Appends a pending entry without id; returns its index.
  std::size_t add_peer_connector();
  // Appends a pending entry for `qid` unless one for it exists.
  void add_peer_connector_qid(const ::qurel::protocol::QurelIdProto& qid);
  // Sets the id of entry `index`; an index past the end changes nothing. When an entry of
  // that id is already terminated (the peer answered before the connector knew whom it
  // reached), entry `index` is terminated too, then the permit given if every entry is.
  void set_peer_connector_qid(std::size_t index, const ::qurel::protocol::QurelIdProto& qid);
  // Terminates entry `index` (an index past the end changes nothing), then gives the permit
  // if every entry is terminated.
  void terminate_peer_connector(std::size_t index);
  // Terminates the entry for `qid`, appending a terminated one when there is none, then gives
  // the permit if every entry is terminated.
  void terminate_peer_connector_qid(const ::qurel::protocol::QurelIdProto& qid);

  // Completes on the next permit, at once when one is pending. Cancellation: throws
  // operation_aborted at the wait; the permit stays for the next one.
  asio::awaitable<void> notified() const;

  // Takes a pending permit without waiting: true when there was one.
  bool try_take_notification();

  // A copy of the entries, in order.
  std::vector<PeerConnector> peer_connectors() const;

 private:
  struct State;
  const std::unique_ptr<State> state_;
};

}  // namespace qurel::net_protocol
