#include <qurel/log/log.hpp>
#include <qurel/net/protocol/network.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

namespace qurel::net_protocol {

namespace detail::trees {

constexpr const char* kTarget = "qurel::net::protocol";

// Which live nodes a walk over the edges from `from` reaches.
std::vector<bool> reachable_from(const StableGraph<Node>& graph, NodeIndex from) {
  std::vector<bool> seen(graph.bound(), false);
  std::vector<NodeIndex> stack{from};
  while (!stack.empty()) {
    const NodeIndex i = stack.back();
    stack.pop_back();
    if (seen[i]) continue;
    seen[i] = true;
    for (const auto& [j, w] : graph.edges(i)) {
      if (!seen[j]) stack.push_back(j);
    }
  }
  return seen;
}

}  // namespace detail::trees

std::vector<std::vector<NodeIndex>> Network::compute_trees() {
  const std::vector<NodeIndex> live = graph_.indices();
  const std::size_t slots = live.back() + 1;
  std::vector<std::vector<NodeIndex>> old_children;
  old_children.reserve(trees_.size());
  for (Tree& tree : trees_) old_children.push_back(std::move(tree.children));
  trees_.assign(slots, Tree{});

  const std::vector<bool> reachable = detail::trees::reachable_from(graph_, own_index());
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::vector<double> dist(slots);
  std::vector<std::optional<NodeIndex>> pred(slots);
  for (NodeIndex root : live) {
    std::ranges::fill(dist, kInfinity);
    std::ranges::fill(pred, std::nullopt);
    dist[root] = 0.0;
    for (std::size_t pass = 1; pass < live.size(); ++pass) {
      bool changed = false;
      for (NodeIndex i : live) {
        if (dist[i] == kInfinity) continue;
        for (const auto& [j, w] : graph_.edges(i)) {
          if (dist[i] + w < dist[j]) {
            dist[j] = dist[i] + w;
            pred[j] = i;
            changed = true;
          }
        }
      }
      if (!changed) break;
    }
    if (root == own_index()) distances_ = dist;
    if (log::enabled(detail::trees::kTarget, log::Level::debug)) {
      std::vector<std::string> paths;
      for (NodeIndex i = 0; i < slots; ++i) {
        paths.push_back(pred[i] ? fmt::format("{} <- {}", graph_[*pred[i]].qid, graph_[i].qid) : std::string());
      }
      QLOG(debug, detail::trees::kTarget, "Tree {} [{}]", graph_[root].qid, fmt::join(paths, ", "));
    }

    Tree& tree = trees_[root];
    tree.parent = pred[own_index()];
    for (NodeIndex n : live) {
      if (pred[n] == own_index()) tree.children.push_back(n);
    }
    tree.directions.assign(slots, std::nullopt);
    for (NodeIndex n : live) {
      if (n == own_index() || !reachable[n]) continue;
      NodeIndex current = n;
      while (true) {
        if (!pred[current]) {
          tree.directions[n] = tree.parent;
          break;
        }
        if (*pred[current] == own_index()) {
          tree.directions[n] = current;
          break;
        }
        current = *pred[current];
      }
    }
  }

  std::vector<std::vector<NodeIndex>> new_children(slots);
  for (NodeIndex i = 0; i < slots; ++i) {
    for (NodeIndex child : trees_[i].children) {
      if (i >= old_children.size() || std::ranges::find(old_children[i], child) == old_children[i].end()) {
        new_children[i].push_back(child);
      }
    }
  }
  return new_children;
}

}  // namespace qurel::net_protocol
