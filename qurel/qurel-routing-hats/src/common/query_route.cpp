#include "common/query_route.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qurel::net::routing::hat {

namespace {

std::uint16_t target_distance(const QueryTargetQabl& target) {
  return target.info ? target.info->distance : UINT16_MAX;
}

}  // namespace

void sort_query_route(QueryRoute& route) {
  // Routes often come in order already (every target at one distance): then nothing moves.
  if (route.size() < 2 || std::ranges::is_sorted(route, {}, target_distance)) return;
  // The positions, sorted by distance; the targets, which are costly to move, then move once
  // each.
  struct Position {
    std::uint16_t distance;
    std::uint32_t index;
  };
  const std::size_t n = route.size();
  std::vector<Position> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = {target_distance(route[i]), static_cast<std::uint32_t>(i)};
  std::vector<Position> scratch;
  radix_sort_u16(positions, scratch, [](const Position& p) { return p.distance; });
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = positions[k].index;
  // Position k takes the target at order[k]: follow each cycle of the permutation, marking a
  // placed position by order[k] = k.
  for (std::size_t start = 0; start < n; ++start) {
    if (order[start] == start) continue;
    QueryTargetQabl held = std::move(route[start]);
    std::size_t k = start;
    for (;;) {
      const std::size_t from = order[k];
      order[k] = k;
      if (from == start) {
        route[k] = std::move(held);
        break;
      }
      route[k] = std::move(route[from]);
      k = from;
    }
  }
}

const SharedQueryRoute& empty_query_route() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& empty = *new SharedQueryRoute(std::make_shared<const QueryRoute>());
  return empty;
}

}  // namespace qurel::net::routing::hat
