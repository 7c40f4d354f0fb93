// How a runtime turns transports into routing faces.
//  - RuntimeTransportEventHandler: the transport manager's event handler. For a new unicast
//    transport it first tells the runtime's other registered handlers (new_handler), then
//    classifies the remote (region_of), keeps a client node to one north-bound transport,
//    and gives the transport its face in that region's strategy; for a new multicast
//    transport it does the same with the group's face. It reaches the runtime only through
//    a weak handle, stored once the runtime exists: before that, and after the runtime is
//    gone, every transport is refused with "Runtime not yet ready!".
//  - RuntimeSession: the handler of one unicast transport: messages go straight to the
//    face's DeMux; link and close events go to the other handlers too; closed() closes the
//    face (not the transport). A lost link or transport that this node opened toward a
//    configured connect endpoint starts that endpoint's reconnection. It holds a Runtime, so the runtime lives while the transport
//    does (close_inner breaks that).
//  - RuntimeMulticastGroup and RuntimeMulticastSession: the same for a multicast transport
//    and each peer learnt on it; a closed group closes its group face.
// Only the session's open code and tests include this header.
// Thread safety: the operations run on the transport manager's tasks, several at once for
// different transports; each returns promptly (the north-bound count, the face's creation
// and its declarations are the only waits).
#pragma once

#include <qurel/net/routing/face.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/rw_lock.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport/transport_peer_event_handler.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qurel::net::primitives {
class DeMux;
}  // namespace qurel::net::primitives

namespace qurel::net::runtime {

class RuntimeTransportEventHandler final : public transport::TransportEventHandler {
 public:
  // Stores the runtime's weak handle; from then on transports reach it.
  void set_runtime(WeakRuntime runtime);

  // Errors: "Runtime not yet ready!"; "Transport unicast closed"; the classification's;
  // "Client runtimes only accept one north-bound transport"; the strategy's refusal of the
  // face (the face is then gone). On error no face exists for the transport.
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_unicast(
      const transport::TransportPeer& peer, const transport::TransportUnicast& transport) override;
  // Errors: "Runtime not yet ready!"; "Multicast is only supported in north peer & south
  // router regions" (a client node, or a node without the group's region);
  // "Transport multicast closed".
  QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> new_multicast(
      const transport::TransportMulticast& transport) override;

 private:
  sync::RwLock<WeakRuntime> runtime_;
};

// The unicast transports of `runtime` that it classifies North, leaving out the one whose
// peer is `peer` (the transport being established) and, with an error logged, any that
// cannot be described or classified. Blocks while the list is gathered when the manager's
// table is locked (a blocking section).
std::size_t north_bound_transport_peer_count(const Runtime& runtime, const transport::TransportPeer& peer);

// The count itself, over `transports`, with `classify` giving a remote's region and bound (the
// runtime's count passes its manager's list and the classification under its live
// configuration); tests give it transports and classifications that fail.
using ClassifyRemote =
    std::function<QResult<std::pair<Region, Bound>>(const transport::TransportPeer&, const std::optional<Bound>&)>;
std::size_t north_bound_transport_peer_count(const std::vector<transport::TransportUnicast>& transports,
                                             const transport::TransportPeer& peer, const ClassifyRemote& classify);

class RuntimeSession final : public transport::TransportPeerEventHandler {
 public:
  RuntimeSession(std::vector<std::shared_ptr<transport::TransportPeerEventHandler>> other_handlers, Runtime runtime,
                 std::shared_ptr<primitives::DeMux> demux);

  QResult<void> handle_message(message::NetworkMessage msg) override;
  void new_link(const links::Link& link) override;
  void del_link(const links::Link& link) override;
  void closed() override;

  const std::shared_ptr<primitives::DeMux>& demux() const { return demux_; }
  // The configured endpoints reached through this transport (the connectors add them; a
  // lost link or transport takes them out to reconnect them). Once the transport's loss has
  // been handled nothing more is added: false, and the connector retries by itself.
  bool insert_endpoint(const protocol::EndPoint& endpoint);
  bool contains_endpoint(const protocol::EndPoint& endpoint) const;
  // True when `endpoint` was in the set.
  bool remove_endpoint(const protocol::EndPoint& endpoint);
  bool has_endpoints() const;
  // Marks the transport lost and gives the set, left empty when `take`.
  std::unordered_set<protocol::EndPoint> close_endpoints(bool take);

 private:
  const std::vector<std::shared_ptr<transport::TransportPeerEventHandler>> other_handlers_;
  const Runtime runtime_;
  const std::shared_ptr<primitives::DeMux> demux_;
  mutable std::shared_mutex endpoints_mutex_;
  std::unordered_set<protocol::EndPoint> endpoints_;
  bool lost_ = false;
};

class RuntimeMulticastGroup final : public transport::TransportMulticastEventHandler {
 public:
  RuntimeMulticastGroup(std::vector<std::shared_ptr<transport::TransportMulticastEventHandler>> other_handlers,
                        Runtime runtime, transport::TransportMulticast transport, routing::Face face);

  // Errors: "Multicast is only supported in north peer & south router regions".
  QResult<std::shared_ptr<transport::TransportPeerEventHandler>> new_peer(const transport::TransportPeer& peer) override;
  // Closes the group face (it leaves its region's list), then tells the other handlers.
  void closed() override;

  const routing::Face& face() const { return face_; }

 private:
  const std::vector<std::shared_ptr<transport::TransportMulticastEventHandler>> other_handlers_;
  const Runtime runtime_;
  const transport::TransportMulticast transport_;
  const routing::Face face_;
};

class RuntimeMulticastSession final : public transport::TransportPeerEventHandler {
 public:
  RuntimeMulticastSession(std::vector<std::shared_ptr<transport::TransportPeerEventHandler>> other_handlers,
                          std::shared_ptr<primitives::DeMux> demux);

  QResult<void> handle_message(message::NetworkMessage msg) override;
  void new_link(const links::Link& link) override;
  void del_link(const links::Link& link) override;
  void closed() override;

  const std::shared_ptr<primitives::DeMux>& demux() const { return demux_; }

 private:
  const std::vector<std::shared_ptr<transport::TransportPeerEventHandler>> other_handlers_;
  const std::shared_ptr<primitives::DeMux> demux_;
};

}  // namespace qurel::net::runtime
