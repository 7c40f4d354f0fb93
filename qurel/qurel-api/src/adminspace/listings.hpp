// The routing listings of a node's admin space, private to the library:
//  - the entity listings (subscribers, publishers, queryables, queriers, liveliness tokens):
//    one JSON reply per routing resource whose key, joined to the handler's base key,
//    intersects the query, holding the nodes the entities come from ({"routers":[..],
//    "peers":[..],"clients":[..]});
//  - link state: one "text/plain" reply per router or peer region, keyed by the region's text,
//    holding the strategy's graph in Dot form;
//  - route successors: for a query naming "src/<id>/dst/<id>" the next hop on the query's own
//    key, then every next hop the router strategies know under "src/<id>/dst/<id>".
// Each reads the routing tables under their read lock and releases it before it replies: a
// reply travels back through routing on this same thread, which takes that lock again, and
// the lock is not recursive.
// Thread safety: called on the thread that delivers the query; several may run at once.
#pragma once

#include <qurel/api/queryable.hpp>
#include <qurel/keyexpr/keyexpr.hpp>

namespace qurel::net::runtime {
class Runtime;
}  // namespace qurel::net::runtime

namespace qurel::adminspace {

void subscribers_data(keyexpr base, const net::runtime::Runtime& runtime, Query query);
void publishers_data(keyexpr base, const net::runtime::Runtime& runtime, Query query);
void queryables_data(keyexpr base, const net::runtime::Runtime& runtime, Query query);
void queriers_data(keyexpr base, const net::runtime::Runtime& runtime, Query query);
void tokens_data(keyexpr base, const net::runtime::Runtime& runtime, Query query);
void linkstate_data(keyexpr base, const net::runtime::Runtime& runtime, Query query);
void route_successor(keyexpr base, const net::runtime::Runtime& runtime, Query query);

}  // namespace qurel::adminspace
