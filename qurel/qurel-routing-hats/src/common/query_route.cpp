#include "common/query_route.hpp"

#include <algorithm>
#include <cstdint>

namespace qurel::net::routing::hat {

namespace {

std::uint16_t target_distance(const QueryTargetQabl& target) {
  return target.info ? target.info->distance : UINT16_MAX;
}

}  // namespace

void sort_query_route(QueryRoute& route) {
  // Routes often come in order already (every target at one distance): then nothing moves.
  if (route.size() < 2 || std::ranges::is_sorted(route, {}, target_distance)) return;
  std::ranges::stable_sort(route, {}, target_distance);
}

const SharedQueryRoute& empty_query_route() {
  static const SharedQueryRoute empty = std::make_shared<const QueryRoute>();
  return empty;
}

}  // namespace qurel::net::routing::hat
