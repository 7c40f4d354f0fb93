// LinkInfo and SuccessorEntry: what the strategies report of the network graph: the weights
// of the link toward one neighbour, and the next hop from a source toward a destination.
// Plain records here; the network graph fills them.
// Thread safety: plain value types.
#pragma once

#include <qurel/protocol/qurel_id.hpp>

#include <cstdint>
#include <optional>

namespace qurel::net::routing::hat {

struct LinkInfo {
  // This node's configured weight for the link.
  std::optional<std::uint16_t> src_weight;
  // The neighbour's configured weight for the link.
  std::optional<std::uint16_t> dst_weight;
  // The edge weight in use.
  std::uint16_t actual_weight = 0;

  friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

struct SuccessorEntry {
  protocol::QurelIdProto src;
  protocol::QurelIdProto dst;
  protocol::QurelIdProto successor;

  friend bool operator==(const SuccessorEntry&, const SuccessorEntry&) = default;
};

}  // namespace qurel::net::routing::hat
