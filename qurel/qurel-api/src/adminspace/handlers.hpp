// The handlers of a node's admin space, one per entry of its handler table (adminspace.hpp):
// each answers one query synchronously through the query's reply builder, from the base key it
// is given, and logs its own failures. node_handlers() lists those that exist.
// Private to the library.
// Thread safety: stateless; several may run at once on routing's delivering threads.
#pragma once

#include <qurel/api/queryable.hpp>
#include <qurel/keyexpr/keyexpr.hpp>

namespace qurel::adminspace {

struct AdminContext;

// The node description, on the root key.
void local_data(keyexpr base_key, const AdminContext& context, Query query);
// The OpenMetrics text, on "metrics".
void metrics(keyexpr base_key, const AdminContext& context, Query query);
// The routing graphs, one per region, on "linkstate/<region>".
void linkstate_data(keyexpr base_key, const AdminContext& context, Query query);
// The routing entities with their sources, under "subscriber", "publisher", "queryable",
// "querier" and "token".
void subscribers_data(keyexpr base_key, const AdminContext& context, Query query);
void publishers_data(keyexpr base_key, const AdminContext& context, Query query);
void queryables_data(keyexpr base_key, const AdminContext& context, Query query);
void queriers_data(keyexpr base_key, const AdminContext& context, Query query);
void tokens_data(keyexpr base_key, const AdminContext& context, Query query);
// Next hops, under "route/successor".
void route_successor(keyexpr base_key, const AdminContext& context, Query query);
// Plug-in records and the plug-ins' own entries, under "plugins".
void plugins_data(keyexpr base_key, const AdminContext& context, Query query);
// Plug-in status records, under "status/plugins".
void plugins_status(keyexpr base_key, const AdminContext& context, Query query);

}  // namespace qurel::adminspace
