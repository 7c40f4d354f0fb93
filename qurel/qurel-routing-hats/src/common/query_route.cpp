#include "common/query_route.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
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
  // A stable radix sort of the positions by distance, a byte at a time (the high byte only when
  // some distance needs it); the targets, which are costly to move, then move once each.
  const std::size_t n = route.size();
  std::vector<std::uint16_t> keys(n);
  std::uint16_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    keys[i] = target_distance(route[i]);
    largest = std::max(largest, keys[i]);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::size_t> scratch(n);
  for (unsigned shift = 0; shift < 16 && (largest >> shift) != 0; shift += 8) {
    std::array<std::size_t, 257> starts{};
    for (std::size_t i : order) ++starts[((keys[i] >> shift) & 0xFFu) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    for (std::size_t i : order) scratch[starts[(keys[i] >> shift) & 0xFFu]++] = i;
    order.swap(scratch);
  }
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
  static const SharedQueryRoute empty = std::make_shared<const QueryRoute>();
  return empty;
}

}  // namespace qurel::net::routing::hat
