// The plug-in entries of a node's admin space, private to the library:
//  Handlers (handlers.hpp):
//  - plugins_data: the status record of every plug-in whose id the query names, as JSON under
//    the base key joined with the plug-in's id;
//  - plugins_status: the library path of every started plug-in ("text/plain" under
//    "<base>/<id>/__path__"), and the plug-in's own entries for a query under "<base>/<id>/**",
//    which the plug-in answers (RunningPluginTrait::query_admin) with keys of its choosing.
// Both hold the node's plug-in lock for their whole run, replies and calls into plug-ins
// included: a plug-in's query_admin must not wait for anything that needs that lock. What a
// plug-in throws or refuses is logged; the other plug-ins are still asked. A plug-in whose id
// is not one valid key-expression chunk is left out (logged at debug level).
//  - status_record_json: a plug-in's status record as plugins_data sends it.
// Thread safety: the handlers run on the thread that delivers the query; the writer is pure.
#pragma once

#include <qurel/plugin/status.hpp>
#include <qurel/result/result.hpp>

#include <string>

namespace qurel::adminspace {

// Compact, keys in this order: "name", "id", "version" (left out when absent),
// "long_version" (null when absent), "path", "state", "report" ("level", then "messages" only
// when there is one). Error: the writer's (text that is not UTF-8).
QResult<std::string> status_record_json(const plugin::PluginStatusRec& record);

}  // namespace qurel::adminspace
