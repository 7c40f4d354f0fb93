// StableGraph<N>: an undirected graph whose node indices never change while the node lives:
// a vector of optional node slots with a free list (the most recently freed index is given to
// the next node), and per node its neighbours (index to f64 weight) sorted by index. The
// link-state network keeps its nodes here, because the indices travel on the wire as psids.
// Look-ups by payload are linear scans in ascending index order, done by the caller.
// Thread safety: none; the owner serialises access (the routing tables' lock).
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace qurel::net_protocol {

using NodeIndex = std::size_t;

template <class N>
class StableGraph {
 public:
  using Edges = std::vector<std::pair<NodeIndex, double>>;

  NodeIndex add_node(N node) {
    if (!free_.empty()) {
      const NodeIndex index = free_.back();
      free_.pop_back();
      slots_[index].emplace(Slot{std::move(node), {}});
      ++live_;
      return index;
    }
    slots_.push_back(Slot{std::move(node), {}});
    ++live_;
    return slots_.size() - 1;
  }

  // Removes the node and its edges; its index goes to the free list. Nothing for a free index.
  void remove_node(NodeIndex index) {
    if (!contains(index)) return;
    for (const auto& [other, weight] : slots_[index]->edges) erase_half(other, index);
    slots_[index].reset();
    free_.push_back(index);
    --live_;
  }

  bool contains(NodeIndex index) const { return index < slots_.size() && slots_[index].has_value(); }
  // `index` must be live.
  N& operator[](NodeIndex index) { return slots_[index]->node; }
  const N& operator[](NodeIndex index) const { return slots_[index]->node; }
  N* get(NodeIndex index) { return contains(index) ? &slots_[index]->node : nullptr; }
  const N* get(NodeIndex index) const { return contains(index) ? &slots_[index]->node : nullptr; }

  // One past the largest index ever used: live indices lie below it.
  std::size_t bound() const { return slots_.size(); }
  std::size_t node_count() const { return live_; }
  // Live indices, ascending.
  std::vector<NodeIndex> indices() const {
    std::vector<NodeIndex> out;
    out.reserve(live_);
    for (NodeIndex i = 0; i < slots_.size(); ++i) {
      if (slots_[i]) out.push_back(i);
    }
    return out;
  }

  // The first live node, in ascending index order, whose payload satisfies `pred`.
  template <class Pred>
  std::optional<NodeIndex> find_first(Pred pred) const {
    for (NodeIndex i = 0; i < slots_.size(); ++i) {
      if (slots_[i] && pred(slots_[i]->node)) return i;
    }
    return std::nullopt;
  }

  // Sets the weight of the edge a–b, adding it if needed. Both must be live; a node is never
  // its own neighbour, so a == b does nothing.
  void set_edge(NodeIndex a, NodeIndex b, double weight) {
    if (a == b) return;
    set_half(a, b, weight);
    set_half(b, a, weight);
  }
  // True when there was an edge.
  bool remove_edge(NodeIndex a, NodeIndex b) {
    if (!contains(a) || !contains(b)) return false;
    const bool had = erase_half(a, b);
    erase_half(b, a);
    return had;
  }
  std::optional<double> edge(NodeIndex a, NodeIndex b) const {
    if (!contains(a)) return std::nullopt;
    const Edges& edges = slots_[a]->edges;
    auto it = std::ranges::lower_bound(edges, b, {}, &Edges::value_type::first);
    if (it == edges.end() || it->first != b) return std::nullopt;
    return it->second;
  }
  // The neighbours of a live node, ascending by index. Valid until the graph changes.
  const Edges& edges(NodeIndex index) const { return slots_[index]->edges; }

 private:
  struct Slot {
    N node;
    Edges edges;
  };

  void set_half(NodeIndex from, NodeIndex to, double weight) {
    Edges& edges = slots_[from]->edges;
    auto it = std::ranges::lower_bound(edges, to, {}, &Edges::value_type::first);
    if (it != edges.end() && it->first == to) {
      it->second = weight;
    } else {
      edges.insert(it, {to, weight});
    }
  }
  bool erase_half(NodeIndex from, NodeIndex to) {
    Edges& edges = slots_[from]->edges;
    auto it = std::ranges::lower_bound(edges, to, {}, &Edges::value_type::first);
    if (it == edges.end() || it->first != to) return false;
    edges.erase(it);
    return true;
  }

  std::vector<std::optional<Slot>> slots_;
  // Freed indices; the last one is reused first.
  std::vector<NodeIndex> free_;
  std::size_t live_ = 0;
};

}  // namespace qurel::net_protocol
