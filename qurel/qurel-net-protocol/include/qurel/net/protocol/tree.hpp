// Tree: what one shortest-path tree, rooted at a source node of the link-state graph, means
// for this node: where a message sourced at the root arrives from (`parent`), where to pass it
// on (`children`, ascending) and, per destination index, the neighbour it leaves through
// (`directions`; absent for this node and for nodes it cannot reach).
// Thread safety: a plain value.
#pragma once

#include <qurel/net/protocol/graph.hpp>

#include <optional>
#include <vector>

namespace qurel::net_protocol {

struct Tree {
  std::optional<NodeIndex> parent;
  std::vector<NodeIndex> children;
  std::vector<std::optional<NodeIndex>> directions;

  friend bool operator==(const Tree&, const Tree&) = default;
};

}  // namespace qurel::net_protocol
