// What every strategy's query-route computation shares: the order of the targets and the
// route of an expression that names nothing.
#pragma once

#include <qurel/net/routing/route.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qurel::net::routing::hat {

// Orders `route` stably by ascending distance, a target without information counting as the
// farthest (65535); a route of fewer than two targets is left as it is.
void sort_query_route(QueryRoute& route);

// Orders `items` stably by their 16-bit `key(item)`, ascending: a radix sort, a byte at a time
// (the high byte only when some key needs it), through `scratch`. For items cheap to copy; the
// costly targets themselves are placed once, in the order this gives their positions.
template <class T, class Key>
void radix_sort_u16(std::vector<T>& items, std::vector<T>& scratch, Key&& key) {
  std::uint16_t largest = 0;
  for (const T& item : items) largest = std::max<std::uint16_t>(largest, key(item));
  scratch.resize(items.size());
  for (unsigned shift = 0; shift < 16 && (largest >> shift) != 0; shift += 8) {
    std::array<std::size_t, 257> starts{};
    for (const T& item : items) ++starts[((key(item) >> shift) & 0xFFu) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    for (const T& item : items) scratch[starts[(key(item) >> shift) & 0xFFu]++] = item;
    items.swap(scratch);
  }
}

// The one empty query route, shared by every caller (the route of an expression that is not a
// valid key expression).
const SharedQueryRoute& empty_query_route();

}  // namespace qurel::net::routing::hat
