// QueryableInfoType: what a queryable declaration says of the queryable: whether it answers
// completely for its key (`complete`) and its distance in hops from the declaring node.
// Thread safety: a plain value type.
#pragma once

#include <cstdint>

namespace qurel::message {

struct QueryableInfoType {
  bool complete = false;
  std::uint16_t distance = 0;

  constexpr bool is_default() const { return !complete && distance == 0; }

  friend constexpr bool operator==(QueryableInfoType, QueryableInfoType) = default;
};

}  // namespace qurel::message
