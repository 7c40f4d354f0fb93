// NodeIdType: the 16-bit routing context of a network message (its node-id extension): the
// index of the source node in the router's network graph for sourced declarations, 0 (the
// default, not sent) everywhere else.
// Thread safety: a plain value type.
#pragma once

#include <cstdint>

namespace qurel::message {

struct NodeIdType {
  static constexpr std::uint16_t kDefault = 0;

  std::uint16_t node_id = kDefault;

  constexpr bool is_default() const { return node_id == kDefault; }

  friend constexpr bool operator==(NodeIdType, NodeIdType) = default;
};

}  // namespace qurel::message
