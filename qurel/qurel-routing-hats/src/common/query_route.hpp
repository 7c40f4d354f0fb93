// What every strategy's query-route computation shares: the order of the targets and the
// route of an expression that names nothing.
#pragma once

#include <qurel/net/routing/route.hpp>

namespace qurel::net::routing::hat {

// Orders `route` stably by ascending distance, a target without information counting as the
// farthest (65535); a route of fewer than two targets is left as it is.
void sort_query_route(QueryRoute& route);

// The one empty query route, shared by every caller (the route of an expression that is not a
// valid key expression).
const SharedQueryRoute& empty_query_route();

}  // namespace qurel::net::routing::hat
