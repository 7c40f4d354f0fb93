// The plug-in entries of a node's admin space. Private to the library.
//  - status_record_json: a plug-in's status record as the "plugins" listing sends it.
// Thread safety: pure functions.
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
