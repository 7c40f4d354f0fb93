#include <qurel/asio/asio.hpp>
#include <qurel/crypto/siphash.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/q_runtime.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/task_controller.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "linkstate/links.hpp"
#include "linkstate/translation.hpp"

namespace qurel::net_protocol {

namespace detail::network {

constexpr const char* kTarget = "qurel::net::protocol";

using ::qurel::protocol::QurelIdProto;

// The connect task of a discovered node: nothing when a transport to it exists; else a random
// pause of 0 to 99 ms (so that nodes learning of each other at once do not all dial at once),
// then one attempt. Holds the runtime while it runs.
asio::awaitable<void> connect_discovered(std::shared_ptr<net::routing::RuntimeHandle> runtime, QurelIdProto qid,
                                         std::vector<Locator> locators) {
  if (co_await runtime->get_transport_unicast(qid)) co_return;
  thread_local std::mt19937 rng{std::random_device{}()};
  const int pause_ms = std::uniform_int_distribution<int>(0, 99)(rng);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(pause_ms));
  co_await timer.async_wait(asio::use_awaitable);
  (void)co_await runtime->connect_peer(qid, std::move(locators));
}

// h: the low 32 bits of SipHash-1-3 over the smaller id's 16 bytes then the larger's.
std::uint32_t tie_break(const QurelIdProto& a, const QurelIdProto& b) {
  const QurelIdProto& lo = std::min(a, b);
  const QurelIdProto& hi = std::max(a, b);
  std::array<std::uint8_t, 32> bytes;
  std::ranges::copy(lo.to_le_bytes(), bytes.begin());
  std::ranges::copy(hi.to_le_bytes(), bytes.begin() + 16);
  auto hash = crypto::siphash13(bytes);
  QUREL_ASSERT(hash.has_value(), "SipHash-1-3 is available to weigh link-state edges");
  return static_cast<std::uint32_t>(*hash);
}

LinkEdgeWeight weight_or_none(const LinkWeights& weights, const QurelIdProto& qid) {
  auto it = weights.find(qid);
  return it == weights.end() ? LinkEdgeWeight() : it->second;
}

std::string weights_text(const LinkWeights& weights) {
  std::vector<std::string> entries;
  for (const auto& [qid, weight] : weights) entries.push_back(fmt::format("{}: {}", qid, weight));
  return fmt::format("{{{}}}", fmt::join(entries, ", "));
}

Node node_of(const LocalLinkState& s) {
  return Node{.qid = s.qid,
              .whatami = s.whatami,
              .locators = s.locators,
              .sn = s.sn,
              .links = s.links,
              .is_gateway = s.is_gateway};
}

const ::qurel::protocol::QurelIdProto& qid_of(const ::qurel::net_protocol::network::Link& link) { return link.qid; }

bool same_locators(const std::optional<std::vector<Locator>>& a, const std::vector<Locator>& b) { return a && *a == b; }

}  // namespace detail::network

namespace dn = detail::network;

Network::Network(NetworkOptions options, ::qurel::protocol::QurelIdProto qid,
                 const std::shared_ptr<net::routing::RuntimeHandle>& runtime, AutoConnect autoconnect)
    : options_(std::move(options)), autoconnect_(std::move(autoconnect)), runtime_(runtime) {
  QLOG(debug, dn::kTarget, "{} Add node (self) {}", options_.name, qid);
  insert_node(Node{.qid = qid,
                   .whatami = runtime->whatami(),
                   .locators = std::nullopt,
                   .sn = 1,
                   .links = {},
                   .is_gateway = options_.is_gateway});
  trees_.push_back(Tree{.parent = std::nullopt, .children = {}, .directions = {std::nullopt}});
  distances_.push_back(0.0);
}

const network::Link* Network::get_link_from_qid(const ::qurel::protocol::QurelIdProto& qid) const {
  for (const auto& [id, link] : links_) {
    if (link.qid == qid) return &link;
  }
  return nullptr;
}

std::optional<NodeIndex> Network::get_idx(const ::qurel::protocol::QurelIdProto& qid) const {
  const auto found = index_of_.find(qid);
  if (found == index_of_.end()) return std::nullopt;
  return found->second;
}

NodeIndex Network::insert_node(Node node) {
  const ::qurel::protocol::QurelIdProto qid = node.qid;
  const NodeIndex index = graph_.add_node(std::move(node));
  const auto [entry, added] = index_of_.try_emplace(qid, index);
  if (!added) {
    shared_ids_ = true;
    entry->second = std::min(entry->second, index);
  }
  return index;
}

void Network::erase_node(NodeIndex index) {
  const Node* node = graph_.get(index);
  if (node == nullptr) return;
  const ::qurel::protocol::QurelIdProto qid = node->qid;
  graph_.remove_node(index);
  const auto entry = index_of_.find(qid);
  if (entry == index_of_.end() || entry->second != index) return;
  index_of_.erase(entry);
  if (!shared_ids_) return;
  if (std::optional<NodeIndex> other = graph_.find_first([&](const Node& n) { return n.qid == qid; })) {
    index_of_.emplace(qid, *other);
  }
}

NodeIndex Network::add_node(Node node) {
  const ::qurel::protocol::QurelIdProto qid = node.qid;
  const NodeIndex index = insert_node(std::move(node));
  for (auto& [id, link] : links_) {
    for (const auto& [psid, mapped] : link.mappings) {
      if (mapped == qid) link.local_mappings.insert_or_assign(psid, index);
    }
  }
  return index;
}

bool Network::propagate_locators(NodeIndex index, const transport::TransportUnicast& transport) const {
  const WhatAmI role = transport.get_whatami().value_or(WhatAmI::Peer);
  if (!options_.gossip || !options_.gossip_target.matches(role)) return false;
  if (options_.gossip_multihop || index == own_index()) return true;
  const Node* node = graph_.get(index);
  return node != nullptr && is_neighbour(node->qid);
}

QResult<message::NetworkMessage> Network::make_msg(const std::vector<std::pair<NodeIndex, Details>>& entries) const {
  LinkStateList list;
  list.link_states.reserve(entries.size());
  for (const auto& [index, details] : entries) {
    const Node& node = graph_[index];
    LinkState s;
    s.psid = index;
    s.sn = node.sn;
    s.whatami = node.whatami;
    s.is_gateway = node.is_gateway;
    if (details.qid) s.qid = node.qid;
    if (details.locators) {
      if (index == own_index()) {
        if (auto runtime = runtime_.lock()) s.locators = runtime->get_locators();
      } else {
        s.locators = node.locators;
      }
    }
    if (details.links) {
      std::vector<std::uint16_t> weights;
      for (const auto& [neighbour, weight] : node.links) {
        if (auto found = get_idx(neighbour)) {
          s.links.push_back(*found);
          weights.push_back(weight.value());
        } else {
          QLOG(error, dn::kTarget, "{} Internal error building link state: cannot get index of {}", options_.name,
               neighbour);
        }
      }
      if (std::ranges::any_of(weights, [](std::uint16_t w) { return w != 0; })) s.link_weights = std::move(weights);
    }
    list.link_states.push_back(std::move(s));
  }
  return link_state_msg(list);
}

void Network::send_on_link(std::vector<std::pair<NodeIndex, Details>> entries,
                           const transport::TransportUnicast& transport) const {
  for (auto& [index, details] : entries) details.locators = propagate_locators(index, transport);
  auto msg = make_msg(entries);
  if (!msg) {
    QLOG(error, dn::kTarget, "Failed to encode Linkstate message");
    return;
  }
  QLOG(trace, dn::kTarget, "{} Send to {} {}", options_.name, transport.get_qid().value_or(graph_[own_index()].qid),
       *msg);
  outbox_.send(options_.name, transport, std::move(*msg));
}

struct LinkStateOutbox::Queue {
  struct Kept {
    std::string name;
    transport::TransportUnicast transport;
    message::NetworkMessage msg;
  };

  static void push(Kept& kept) {
    if (auto scheduled = kept.transport.schedule(kept.msg); !scheduled) {
      QLOG(debug, dn::kTarget, "{} Error sending LinkStateList: {}", kept.name, scheduled.error());
    }
  }

  void add(Kept kept) {
    sync::MutexLock lock(mutex);
    lists.push_back(std::move(kept));
  }

  // Pushes the lists in order until none is left. One drain at a time: another that took a
  // list first finishes pushing it before this one looks. A drain that a push of this very
  // drain led to (a transport that hands the list on at once, to a router whose answer comes
  // back the same way) returns at once: the drain under way pushes what it kept, in order.
  void drain() {
    if (drainer.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    sync::MutexLock one(draining);
    drainer.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;) {
      std::optional<Kept> next;
      {
        sync::MutexLock lock(mutex);
        if (lists.empty()) break;
        next.emplace(std::move(lists.front()));
        lists.pop_front();
      }
      push(*next);
    }
    drainer.store(std::thread::id(), std::memory_order_relaxed);
  }

  // The thread draining now, if any.
  std::atomic<std::thread::id> drainer;
  sync::RawMutex draining;
  sync::RawMutex mutex;
  std::deque<Kept> lists QUREL_GUARDED_BY(mutex);
};

LinkStateOutbox::LinkStateOutbox() : queue_(std::make_shared<Queue>()) {}
LinkStateOutbox::~LinkStateOutbox() = default;
LinkStateOutbox::LinkStateOutbox(LinkStateOutbox&&) noexcept = default;
LinkStateOutbox& LinkStateOutbox::operator=(LinkStateOutbox&&) noexcept = default;

void LinkStateOutbox::send(const std::string& name, const transport::TransportUnicast& transport,
                           message::NetworkMessage msg) {
  Queue::Kept kept{name, transport, std::move(msg)};
  if (!held_) {
    Queue::push(kept);
    return;
  }
  queue_->add(std::move(kept));
  kept_ = true;
}

void LinkStateOutbox::defer_into(net::routing::DeclarationSink& sink) {
  if (!kept_) return;
  kept_ = false;
  sink.defer([queue = queue_] { queue->drain(); });
}

void LinkStateOutbox::push_kept() {
  kept_ = false;
  queue_->drain();
}

void Network::send_own_state_to_all() {
  for (const auto& [id, link] : links_) {
    send_on_link({{own_index(), Details{.qid = false, .locators = false, .links = true}}}, link.transport);
  }
}

void Network::update_edge(NodeIndex a, NodeIndex b) {
  const Node& na = graph_[a];
  const Node& nb = graph_[b];
  const std::uint16_t ab = dn::weight_or_none(na.links, nb.qid).value();
  const std::uint16_t ba = dn::weight_or_none(nb.links, na.qid).value();
  const double base = (ab != 0 || ba != 0) ? static_cast<double>(std::max(ab, ba)) : 100.0;
  const double h = static_cast<double>(dn::tie_break(na.qid, nb.qid));
  graph_.set_edge(a, b, base * (1.0 + 0.01 * h / 4294967295.0));
}

std::optional<std::size_t> Network::add_link(const transport::TransportUnicast& transport) {
  auto qid = transport.get_qid();
  auto whatami = transport.get_whatami();
  if (!qid || !whatami) {
    QLOG(debug, dn::kTarget, "{} Transport closed before its link could be added: {}", options_.name,
         qid ? whatami.error() : qid.error());
    return std::nullopt;
  }
  std::size_t id = 0;
  while (links_.contains(id)) ++id;
  links_.emplace(id, network::Link{.transport = transport, .qid = *qid, .mappings = {}, .local_mappings = {}});

  const bool full = options_.full_linkstate || options_.gossip_multihop;
  if (full) {
    std::optional<NodeIndex> index = get_idx(*qid);
    const bool is_new = !index;
    if (is_new) {
      QLOG(debug, dn::kTarget, "{} Add node (link) {}", options_.name, *qid);
      index = add_node(
          Node{.qid = *qid, .whatami = *whatami, .locators = std::nullopt, .sn = 0, .links = {}, .is_gateway = false});
    }
    Node& own = graph_[own_index()];
    own.links.insert_or_assign(*qid, dn::weight_or_none(options_.link_weights, *qid));
    ++own.sn;
    if (graph_[*index].links.contains(own.qid)) {
      update_edge(own_index(), *index);
      QLOG(trace, dn::kTarget, "{} Update edge (link) {} {}", options_.name, graph_[own_index()].qid, *qid);
    }
    std::vector<std::pair<NodeIndex, Details>> entries;
    if (is_new) entries.emplace_back(*index, Details{.qid = true, .locators = false, .links = false});
    entries.emplace_back(own_index(), Details{.qid = false, .locators = false, .links = true});
    for (const auto& [other_id, link] : links_) {
      if (link.qid != *qid) send_on_link(entries, link.transport);
    }
  }

  std::vector<std::pair<NodeIndex, Details>> all;
  for (NodeIndex i : graph_.indices()) {
    if (full || is_neighbour(graph_[i].qid))
      all.emplace_back(i, Details{.qid = true, .locators = false, .links = full});
  }
  send_on_link(std::move(all), transport);
  return id;
}

Network::Removed Network::remove_link(const ::qurel::protocol::QurelIdProto& qid) {
  QLOG(trace, dn::kTarget, "{} remove_link {}", options_.name, qid);
  std::erase_if(links_, [&](const auto& entry) { return entry.second.qid == qid; });
  graph_[own_index()].links.erase(qid);
  if (gossip_only()) {
    if (auto index = get_idx(qid)) erase_node(*index);
    return {};
  }
  if (auto index = get_idx(qid)) graph_.remove_edge(own_index(), *index);
  Removed removed = remove_detached_nodes();
  ++graph_[own_index()].sn;
  send_own_state_to_all();
  return removed;
}

Network::Removed Network::remove_link_id(std::size_t id, const ::qurel::protocol::QurelIdProto& qid) {
  const links::Erased erased = links::erase(links_, id, qid, dn::qid_of);
  if (erased == links::Erased::OtherRemains) {
    QLOG(trace, dn::kTarget, "{} remove_link {} (link {}; another link remains)", options_.name, qid, id);
  }
  return erased == links::Erased::Last ? remove_link(qid) : Removed{};
}

Network::Removed Network::remove_detached_nodes() {
  std::vector<bool> visited(graph_.bound(), false);
  std::vector<NodeIndex> stack{own_index()};
  while (!stack.empty()) {
    const NodeIndex index = stack.back();
    stack.pop_back();
    if (visited[index]) continue;
    visited[index] = true;
    for (const auto& [neighbour, weight] : graph_[index].links) {
      if (auto found = get_idx(neighbour); found && !visited[*found]) stack.push_back(*found);
    }
  }
  Removed removed;
  for (NodeIndex index : graph_.indices()) {
    if (visited[index]) continue;
    const ::qurel::protocol::QurelIdProto qid = graph_[index].qid;
    QLOG(debug, dn::kTarget, "Remove node {}", qid);
    erase_node(index);
    removed.emplace_back(index, qid);
  }
  return removed;
}

LinkStateChanges Network::link_states(std::vector<LinkState> link_states, const ::qurel::protocol::QurelIdProto& src) {
  network::Link* link = nullptr;
  for (auto& [id, candidate] : links_) {
    if (candidate.qid == src) {
      link = &candidate;
      break;
    }
  }
  return apply_received(std::move(link_states), link, src);
}

LinkStateChanges Network::link_states(std::vector<LinkState> link_states, const ::qurel::protocol::QurelIdProto& src,
                                      std::optional<std::size_t> link_id) {
  return apply_received(std::move(link_states), links::find(links_, link_id, src, dn::qid_of), src);
}

LinkStateChanges Network::apply_received(std::vector<LinkState> link_states, network::Link* link,
                                         const ::qurel::protocol::QurelIdProto& src) {
  QLOG(trace, dn::kTarget, "{} Received from {} raw: {}", options_.name, src, LinkStateList{link_states});
  if (link == nullptr) {
    QLOG(error, dn::kTarget, "{} Received LinkStateList from unknown link {}", options_.name, src);
    return {};
  }
  std::vector<LocalLinkState> states =
      convert_to_local_link_states(std::move(link_states), *link, src, options_.name,
                                   [this](const ::qurel::protocol::QurelIdProto& qid) { return get_idx(qid); });
  if (gossip_only()) return apply_gossip_only(std::move(states));
  return LinkStateChanges{.updated_nodes = {}, .removed_nodes = apply_link_state(std::move(states), src)};
}

LinkStateChanges Network::apply_gossip_only(std::vector<LocalLinkState> states) {
  LinkStateChanges changes;
  for (LocalLinkState& s : states) {
    std::optional<NodeIndex> index = get_idx(s.qid);
    bool locators_changed = false;
    if (index) {
      Node& node = graph_[*index];
      if (s.sn <= node.sn) continue;
      node.sn = s.sn;
      if (!s.links.empty()) node.links = s.links;
      changes.updated_nodes.emplace_back(*index, node);
      if (s.locators && !dn::same_locators(node.locators, *s.locators)) {
        node.locators = s.locators;
        locators_changed = true;
      }
    } else {
      index = add_node(dn::node_of(s));
      changes.updated_nodes.emplace_back(*index, graph_[*index]);
      locators_changed = s.locators.has_value();
    }
    if (!locators_changed || !options_.gossip) continue;
    if (is_neighbour(s.qid)) {
      for (const auto& [id, link] : links_) {
        if (link.qid != s.qid) {
          send_on_link({{*index, Details{.qid = true, .locators = false, .links = false}}}, link.transport);
        }
      }
    }
    if (autoconnect_.should_autoconnect(s.qid, s.whatami)) connect_discovered_peer(s.qid, *s.locators);
  }
  return changes;
}

Network::Removed Network::apply_link_state(std::vector<LocalLinkState> states,
                                           const ::qurel::protocol::QurelIdProto& src) {
  // A node first met by reference and then by its own state in one list is new once: it is
  // announced, and dialled, once.
  std::vector<NodeIndex> new_nodes;
  auto add_new = [&](NodeIndex i) {
    if (std::ranges::find(new_nodes, i) == new_nodes.end()) new_nodes.push_back(i);
  };
  std::set<NodeIndex> updated;
  for (LocalLinkState& s : states) {
    std::optional<NodeIndex> index = get_idx(s.qid);
    if (index) {
      Node& node = graph_[*index];
      if (s.sn <= node.sn) continue;
      const std::uint64_t old_sn = node.sn;
      node.sn = s.sn;
      node.links = s.links;
      if (s.locators) node.locators = s.locators;
      node.is_gateway = s.is_gateway;
      if (old_sn == 0) {
        add_new(*index);
      } else {
        updated.insert(*index);
      }
    } else {
      QLOG(debug, dn::kTarget, "{} Add node (state) {}", options_.name, s.qid);
      index = add_node(dn::node_of(s));
      add_new(*index);
    }
    for (const auto& [neighbour, weight] : s.links) {
      if (auto other = get_idx(neighbour)) {
        if (graph_[*other].links.contains(s.qid)) {
          update_edge(*index, *other);
          QLOG(trace, dn::kTarget, "{} Update edge (state) {} {}", options_.name, s.qid, neighbour);
        }
      } else {
        QLOG(debug, dn::kTarget, "{} Add node (reintroduced) {}", options_.name, neighbour);
        add_new(add_node(Node{.qid = neighbour,
                              .whatami = std::nullopt,
                              .locators = std::nullopt,
                              .sn = 0,
                              .links = {},
                              .is_gateway = false}));
      }
    }
    std::vector<NodeIndex> stale;
    for (const auto& [other, weight] : graph_.edges(*index)) {
      if (!s.links.contains(graph_[other].qid)) stale.push_back(other);
    }
    for (NodeIndex other : stale) {
      QLOG(trace, dn::kTarget, "{} Remove edge (state) {} {}", options_.name, s.qid, graph_[other].qid);
      graph_.remove_edge(*index, other);
    }
  }

  Removed removed = remove_detached_nodes();
  auto is_removed = [&](NodeIndex i) {
    return std::ranges::any_of(removed, [&](const auto& r) { return r.first == i; });
  };
  std::erase_if(new_nodes, is_removed);
  std::erase_if(updated, is_removed);

  if (!autoconnect_.matcher().is_empty()) {
    auto consider = [&](NodeIndex i) {
      const Node& node = graph_[i];
      if (node.whatami && node.locators && autoconnect_.should_autoconnect(node.qid, *node.whatami)) {
        connect_discovered_peer(node.qid, *node.locators);
      }
    };
    for (NodeIndex i : new_nodes) consider(i);
    for (NodeIndex i : updated) consider(i);
  }

  std::vector<std::pair<NodeIndex, Details>> fresh;
  for (NodeIndex i : new_nodes) fresh.emplace_back(i, Details{.qid = true, .locators = false, .links = true});
  for (const auto& [id, link] : links_) {
    if (link.qid == src) {
      if (!fresh.empty()) send_on_link(fresh, link.transport);
      continue;
    }
    std::vector<std::pair<NodeIndex, Details>> entries = fresh;
    for (NodeIndex i : updated) {
      if (graph_[i].qid != link.qid) entries.emplace_back(i, Details{.qid = false, .locators = false, .links = true});
    }
    if (!entries.empty()) send_on_link(std::move(entries), link.transport);
  }
  return removed;
}

bool Network::update_link_weights(LinkWeights weights) {
  std::vector<::qurel::protocol::QurelIdProto> changed;
  for (auto& [qid, weight] : graph_[own_index()].links) {
    auto before = options_.link_weights.find(qid);
    auto after = weights.find(qid);
    const bool had = before != options_.link_weights.end();
    const bool has = after != weights.end();
    if (had != has || (had && before->second != after->second)) {
      weight = has ? after->second : LinkEdgeWeight();
      changed.push_back(qid);
    }
  }
  options_.link_weights = std::move(weights);
  QLOG(info, dn::kTarget, "{} Update link weights to {}", options_.name, dn::weights_text(options_.link_weights));
  if (changed.empty() || gossip_only()) return false;
  const ::qurel::protocol::QurelIdProto own_qid = graph_[own_index()].qid;
  for (const auto& qid : changed) {
    auto index = get_idx(qid);
    if (index && graph_[*index].links.contains(own_qid)) {
      QLOG(trace, dn::kTarget, "Update edge (link_weight) {} {}", own_qid, qid);
      update_edge(own_index(), *index);
    }
  }
  ++graph_[own_index()].sn;
  send_own_state_to_all();
  return true;
}

std::map<::qurel::protocol::QurelIdProto, net::routing::hat::LinkInfo> Network::links_info() const {
  std::map<::qurel::protocol::QurelIdProto, net::routing::hat::LinkInfo> out;
  const Node& own = graph_[own_index()];
  for (const auto& [other, weight] : graph_.edges(own_index())) {
    const Node& node = graph_[other];
    const LinkEdgeWeight src = dn::weight_or_none(own.links, node.qid);
    const LinkEdgeWeight dst = dn::weight_or_none(node.links, own.qid);
    net::routing::hat::LinkInfo info;
    if (src.is_set()) info.src_weight = src.value();
    if (dst.is_set()) info.dst_weight = dst.value();
    info.actual_weight = static_cast<std::uint16_t>(std::min(std::trunc(weight), 65535.0));
    out.emplace(node.qid, info);
  }
  return out;
}

std::optional<net::routing::hat::SuccessorEntry> Network::successor_entry(NodeIndex src, NodeIndex dst) const {
  if (src >= trees_.size() || dst >= trees_[src].directions.size()) return std::nullopt;
  const std::optional<NodeIndex> successor = trees_[src].directions[dst];
  if (!successor || !graph_.contains(src) || !graph_.contains(dst) || !graph_.contains(*successor)) return std::nullopt;
  return net::routing::hat::SuccessorEntry{
      .src = graph_[src].qid, .dst = graph_[dst].qid, .successor = graph_[*successor].qid};
}

void Network::connect_discovered_peer(const ::qurel::protocol::QurelIdProto& qid, std::vector<Locator> locators) const {
  // The network lives inside the runtime's tables, so the runtime is there while it is used.
  auto runtime = runtime_.lock();
  if (!runtime) return;
  (void)runtime->task_controller().spawn_with_rt(runtime::QRuntime::Net,
                                                 dn::connect_discovered(runtime, qid, std::move(locators)));
}

}  // namespace qurel::net_protocol
