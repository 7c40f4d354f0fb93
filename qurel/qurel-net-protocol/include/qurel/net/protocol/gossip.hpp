// Gossip: the one-hop discovery of a peer's region. It tells its direct neighbours which nodes
// it knows (with roles and locators), forwards a neighbour's changed locators one hop further,
// and connects to reported nodes its AutoConnect rule admits. It keeps this node and its
// neighbours only (no edges, no trees). A list from a neighbour also releases that neighbour's
// start-up connector, unless the neighbour is a peer and `wait_declares` is set (its final
// declaration releases it then).
// Sending only schedules on transports; connecting runs a task tracked by the runtime's task
// controller.
// Thread safety: none of its own; the peer strategy calls it under the tables' write lock.
#pragma once

#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/protocol/graph.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/whatami_matcher.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qurel::net_protocol {

namespace gossip {
// One transport to a neighbour, its psid numbering, and the bound of its face.
struct Link {
  network::Link link;
  ::qurel::protocol::Bound bound = ::qurel::protocol::Bound::North;
};
}  // namespace gossip

class Gossip {
 public:
  // This node alone (sn 1, the runtime's role); the runtime is held weakly.
  Gossip(std::string name, ::qurel::protocol::QurelIdProto qid,
         const std::shared_ptr<net::routing::RuntimeHandle>& runtime, ::qurel::protocol::WhatAmIMatcher target,
         AutoConnect autoconnect, bool wait_declares);

  NodeIndex add_node(Node node);
  // Adds the link of a new face and tells the South-bound neighbours and the newcomer. Nothing
  // (and a debug line) when the transport closed before its peer could be read.
  std::optional<std::size_t> add_link(const transport::TransportUnicast& transport, ::qurel::protocol::Bound bound);
  // Forgets every link to `qid` and its node; tells nobody; returns nothing removed.
  std::vector<std::pair<NodeIndex, ::qurel::protocol::QurelIdProto>> remove_link(
      const ::qurel::protocol::QurelIdProto& qid);
  // Forgets the one link `slot` when it leads to `qid` (a transport of that neighbour closed).
  // While another link to `qid` remains (a reconnection that overlapped the old transport),
  // the neighbour keeps its node; otherwise as remove_link(qid). Nothing when `slot` names no
  // link to `qid`.
  void remove_link_id(std::size_t slot, const ::qurel::protocol::QurelIdProto& qid);
  // Merges a list received from the neighbour `src` of role `src_whatami`: forwards its
  // changed locators, connects to admitted nodes, releases its start-up connector. The list's
  // numbering is learnt on the first link to `src`.
  void link_states(std::vector<LinkState> link_states, const ::qurel::protocol::QurelIdProto& src, WhatAmI src_whatami);
  // The same, for a list that came on the link `slot` (its numbering is learnt on that link);
  // none, or a slot that names no link to `src`, is logged as an unknown link and changes
  // nothing.
  void link_states(std::vector<LinkState> link_states, const ::qurel::protocol::QurelIdProto& src, WhatAmI src_whatami,
                   std::optional<std::size_t> slot);
  // Sends to the peer of `transport` unless it is gone or its role is not a target.
  void send_on_link(const std::vector<std::pair<NodeIndex, Details>>& entries,
                    const transport::TransportUnicast& transport) const;
  // Errors: "Failed to encode Linkstate message".
  QResult<message::NetworkMessage> make_msg(const std::vector<std::pair<NodeIndex, Details>>& entries) const;
  // The own record's links: the node index of each link's neighbour, in slot order.
  std::vector<std::uint64_t> make_link_state() const;

  const std::string& name() const { return name_; }
  LinkStateOutbox& outbox() const { return outbox_; }
  NodeIndex own_index() const { return own_index_; }
  const StableGraph<Node>& graph() const { return graph_; }
  const std::map<std::size_t, gossip::Link>& links() const { return links_; }
  std::optional<NodeIndex> get_idx(const ::qurel::protocol::QurelIdProto& qid) const;

 private:
  void apply_received(std::vector<LinkState> link_states, gossip::Link* from, const ::qurel::protocol::QurelIdProto& src,
                      WhatAmI src_whatami);

  const std::string name_;
  const ::qurel::protocol::WhatAmIMatcher target_;
  const AutoConnect autoconnect_;
  const bool wait_declares_;
  std::weak_ptr<net::routing::RuntimeHandle> runtime_;
  std::map<std::size_t, gossip::Link> links_;
  StableGraph<Node> graph_;
  NodeIndex own_index_ = 0;
  mutable LinkStateOutbox outbox_;
};

}  // namespace qurel::net_protocol
