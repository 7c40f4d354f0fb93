// Network: the link-state database of one routing strategy: a graph of the routers or peers
// of its region (nodes with stable indices, which travel as psids) and the unicast links to
// its neighbours. It merges the lists its neighbours send, tells them what changed, removes
// nodes nobody reachable declares, and connects to the nodes it learns of when its
// AutoConnect rule admits them. Three variants:
//  - full link state (routers): edges, trees, every known node propagated;
//  - multi-hop gossip: edges as above, no trees;
//  - gossip only: the nodes it heard of without edges; only neighbours' states passed on.
// Sending only schedules on transports and never waits; connecting runs a task tracked by the
// runtime's task controller.
// Thread safety: none of its own; the caller holds the routing tables' lock (write lock for
// the operations that change it).
#pragma once

#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/protocol/graph.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/tree.hpp>
#include <qurel/net/protocol/weights.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/hat/link_info.hpp>
#include <qurel/net/routing/runtime_handle.hpp>
#include <qurel/protocol/whatami_matcher.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qurel::net_protocol {

struct Node {
  ::qurel::protocol::QurelIdProto qid;
  // Absent for a node known only because another node lists it.
  std::optional<WhatAmI> whatami;
  std::optional<std::vector<Locator>> locators;
  // Of the newest state applied; 0 for a node known only by reference.
  std::uint64_t sn = 0;
  // Declared neighbours, with the weight this node gives each link.
  LinkWeights links;
  bool is_gateway = false;

  friend bool operator==(const Node&, const Node&) = default;
};

// What a message tells about one node.
struct Details {
  bool qid = false;
  bool locators = false;
  bool links = false;
};

namespace network {
// One unicast transport to a neighbour, and the neighbour's psid numbering learnt from it.
struct Link {
  transport::TransportUnicast transport;
  ::qurel::protocol::QurelIdProto qid;
  std::map<std::uint64_t, ::qurel::protocol::QurelIdProto> mappings;
  std::map<std::uint64_t, NodeIndex> local_mappings;
};
}  // namespace network

struct LinkStateChanges {
  // Gossip only: the nodes updated, as they were before their locators changed.
  std::vector<std::pair<NodeIndex, Node>> updated_nodes;
  std::vector<std::pair<NodeIndex, ::qurel::protocol::QurelIdProto>> removed_nodes;
};

// A received state translated into this node's terms (linkstate translation).
struct LocalLinkState;

struct NetworkOptions {
  std::string name;
  bool full_linkstate = false;
  bool gossip = false;
  bool gossip_multihop = false;
  ::qurel::protocol::WhatAmIMatcher gossip_target;
  LinkWeights link_weights;
  bool is_gateway = false;
};

namespace network {
// The index's hash of an id: its 16 bytes as two words, mixed (cheaper than the byte-wise
// std::hash, and a look-up per holder is the route computations' main cost); inline, as is
// the equality, so that a look-up calls nothing.
struct IdHash {
  std::size_t operator()(const ::qurel::protocol::QurelIdProto& qid) const noexcept {
    std::uint64_t w[2];
    std::memcpy(w, qid.to_le_bytes().data(), sizeof w);
    std::uint64_t h = (w[0] ^ std::rotl(w[1], 29)) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }
};
struct IdEq {
  bool operator()(const ::qurel::protocol::QurelIdProto& a, const ::qurel::protocol::QurelIdProto& b) const noexcept {
    std::uint64_t x[2];
    std::uint64_t y[2];
    std::memcpy(x, a.to_le_bytes().data(), sizeof x);
    std::memcpy(y, b.to_le_bytes().data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};
}  // namespace network

// Where the link-state lists of a Network or a Gossip go. At first each is pushed to its
// transport at once. Once held (a routing strategy holds it, as it calls them under the tables
// write lock), they are kept until `defer_into` hands them to the operation's sink, which pushes
// them after the lock is released: a push to a neighbour whose queue is full waits, and the
// whole node's routing would wait with it. The sinks of two operations deliver on their own
// threads, in any order; yet a list may name a node by the number that an earlier list gave
// it on the same link, and a receiver refuses a number it has not been given. So the kept
// lists wait in one queue, in the order they were made, and whichever delivery comes first
// pushes all of them, one delivery at a time.
// Thread safety: send, hold and defer_into under the lock that held it; the deferred pushes
// and push_kept from any thread.
class LinkStateOutbox {
 public:
  LinkStateOutbox();
  ~LinkStateOutbox();
  LinkStateOutbox(LinkStateOutbox&&) noexcept;
  LinkStateOutbox& operator=(LinkStateOutbox&&) noexcept;

  void hold() { held_ = true; }
  // Pushes `msg` to `transport`, or keeps it while held; a refused push is logged at debug,
  // prefixed with `name`.
  void send(const std::string& name, const transport::TransportUnicast& transport, message::NetworkMessage msg);
  // Has `sink` push, when it delivers, every list kept until then that no other delivery
  // pushed first, in the order they were made; it returns once they are all pushed. A sink
  // cleared unsent leaves its lists to the next delivery: a later list may build on them.
  void defer_into(net::routing::DeclarationSink& sink);
  // Pushes every kept list now, in the order they were made (an operation with no sink).
  void push_kept();

 private:
  struct Queue;
  bool held_ = false;
  // A list was kept since the last defer_into.
  bool kept_ = false;
  std::shared_ptr<Queue> queue_;
};

class Network {
 public:
  using Removed = std::vector<std::pair<NodeIndex, ::qurel::protocol::QurelIdProto>>;

  // The own node (index 0, sn 1, the runtime's role) alone; the runtime is held weakly.
  Network(NetworkOptions options, ::qurel::protocol::QurelIdProto qid,
          const std::shared_ptr<net::routing::RuntimeHandle>& runtime, AutoConnect autoconnect);

  // Adds a link for a newly opened transport and tells the neighbours. Nothing (and a debug
  // line) when the transport closed before its peer could be read: its face goes with it.
  std::optional<std::size_t> add_link(const transport::TransportUnicast& transport);
  // Forgets every link to `qid`; returns the nodes removed from the graph.
  Removed remove_link(const ::qurel::protocol::QurelIdProto& qid);
  // Forgets the one link `id` when it leads to `qid` (a transport of that neighbour closed).
  // While another link to `qid` remains (a reconnection that overlapped the old transport),
  // the neighbour keeps its place and edge, nothing is removed and nothing is sent; otherwise
  // as remove_link(qid). Nothing when `id` names no link to `qid`.
  Removed remove_link_id(std::size_t id, const ::qurel::protocol::QurelIdProto& qid);
  // Merges a list received from the neighbour `src`, passes on what changed and connects to
  // admitted new nodes. Bad entries are logged and skipped. The list's numbering is learnt on
  // the first link to `src`.
  LinkStateChanges link_states(std::vector<LinkState> link_states, const ::qurel::protocol::QurelIdProto& src);
  // The same, for a list that came on the link `link_id` (its numbering is learnt on that
  // link, which a neighbour reached by two links at once needs); none, or a link id that names
  // no link to `src`, is logged as an unknown link and changes nothing.
  LinkStateChanges link_states(std::vector<LinkState> link_states, const ::qurel::protocol::QurelIdProto& src,
                               std::optional<std::size_t> link_id);
  // The OAM message describing the given nodes (live indices). Errors: "Failed to encode
  // Linkstate message".
  QResult<message::NetworkMessage> make_msg(const std::vector<std::pair<NodeIndex, Details>>& entries) const;
  // Builds (locators decided for this transport) and schedules; failures are logged.
  void send_on_link(std::vector<std::pair<NodeIndex, Details>> entries,
                    const transport::TransportUnicast& transport) const;
  // Whether the locators of node `index` go to the peer of `transport`.
  bool propagate_locators(NodeIndex index, const transport::TransportUnicast& transport) const;
  // Sets the weight of the edge a–b (both live) from their declared weights.
  void update_edge(NodeIndex a, NodeIndex b);
  // True when the own links changed and trees must be recomputed.
  bool update_link_weights(LinkWeights weights);
  Removed remove_detached_nodes();
  NodeIndex add_node(Node node);
  std::map<::qurel::protocol::QurelIdProto, net::routing::hat::LinkInfo> links_info() const;
  std::optional<net::routing::hat::SuccessorEntry> successor_entry(NodeIndex src, NodeIndex dst) const;
  // Starts the connect task toward a discovered node and returns at once.
  void connect_discovered_peer(const ::qurel::protocol::QurelIdProto& qid, std::vector<Locator> locators) const;

  // Recomputes one shortest-path tree per live node (Bellman-Ford over the edges, nodes
  // scanned in ascending index order, so the first path found wins a tie) and `distances()`.
  // Returns, per tree index, the children of this node that the previous trees lacked (every
  // child for a tree index that is new).
  std::vector<std::vector<NodeIndex>> compute_trees();

  const std::string& name() const { return options_.name; }
  LinkStateOutbox& outbox() const { return outbox_; }
  NodeIndex own_index() const { return 0; }
  const StableGraph<Node>& graph() const { return graph_; }
  // Link id (lowest free slot first) to link.
  const std::map<std::size_t, network::Link>& links() const { return links_; }
  const network::Link* get_link_from_qid(const ::qurel::protocol::QurelIdProto& qid) const;
  // The live node with `qid` (the lowest index should two share it): one hash look-up, since
  // the route computations ask once per holder.
  std::optional<NodeIndex> get_idx(const ::qurel::protocol::QurelIdProto& qid) const;
  const std::vector<Tree>& trees() const { return trees_; }
  const std::vector<double>& distances() const { return distances_; }
  const LinkWeights& link_weights() const { return options_.link_weights; }

 private:
  bool gossip_only() const { return !options_.full_linkstate && !options_.gossip_multihop; }
  bool is_neighbour(const ::qurel::protocol::QurelIdProto& qid) const { return get_link_from_qid(qid) != nullptr; }
  void send_own_state_to_all();
  LinkStateChanges apply_received(std::vector<LinkState> link_states, network::Link* link,
                                  const ::qurel::protocol::QurelIdProto& src);
  LinkStateChanges apply_gossip_only(std::vector<LocalLinkState> states);
  Removed apply_link_state(std::vector<LocalLinkState> states, const ::qurel::protocol::QurelIdProto& src);
  // Every node enters and leaves the graph through these two, which keep `index_of_` exact.
  NodeIndex insert_node(Node node);
  void erase_node(NodeIndex index);

  NetworkOptions options_;
  AutoConnect autoconnect_;
  std::weak_ptr<net::routing::RuntimeHandle> runtime_;
  std::map<std::size_t, network::Link> links_;
  StableGraph<Node> graph_;
  // Id to the lowest live index holding it. Ids are unique in practice; `shared_ids_` says one
  // was ever added twice, and only then does a removal rescan for another holder.
  std::unordered_map<::qurel::protocol::QurelIdProto, NodeIndex, network::IdHash, network::IdEq> index_of_;
  bool shared_ids_ = false;
  std::vector<Tree> trees_;
  std::vector<double> distances_;
  mutable LinkStateOutbox outbox_;
};

}  // namespace qurel::net_protocol
