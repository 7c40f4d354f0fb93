// Calls into a running plug-in made by the node's admin space, and the JSON conversions of the
// plug-in boundary. Each call keeps whatever the plug-in throws from reaching the caller and
// turns the plug-in's text answers into JSON values. Host side; nlohmann stays forward-declared.
// Thread safety: as the plug-in's own (the caller holds the node's plug-in lock).
#pragma once

#include <qurel/plugin/json_map.hpp>
#include <qurel/plugin/running_plugin.hpp>
#include <qurel/result/result.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::plugin {

// The compact text of a JSON object: its entries in ascending key order, no white space (text
// that is not UTF-8 is replaced, never refused). `object` must be a JSON object.
JsonKeyValueMap to_json_key_value_map(const nlohmann::json& object);

// The JSON object a map's text holds. Errors: the parse error's text; "expected a JSON object,
// found {kind}".
QResult<nlohmann::json> from_json_key_value_map(const JsonKeyValueMap& map);

// The JSON value a text holds. Error: the parse error's text.
QResult<nlohmann::json> from_json_value(const JsonValue& value);

// Asks `plugin` to check a change of its section (RunningPluginTrait::validate_config) with
// the sections as maps. Nothing: store `proposed`. An object: store it instead. Errors (the
// change is refused): the plug-in's own text; what it threw (what() text, or "unknown
// exception"); its answer when that is not one JSON object (the parse error).
QResult<std::optional<nlohmann::json>> validate_config(RunningPluginTrait& plugin, std::string_view path,
                                                       const nlohmann::json& current, const nlohmann::json& proposed);

// Why query_admin gave no responses.
struct QueryAdminFailure {
  enum class Kind : std::uint8_t {
    bailed,  // the plug-in returned an error: `message` is its text
    threw,   // the plug-in threw: `message` is the what() text, absent for any other type
  };
  Kind kind;
  std::optional<std::string> message;
  bool operator==(const QueryAdminFailure&) const = default;
};

// The plug-in's answer to an admin query (RunningPluginTrait::query_admin), as it gave it:
// keys and values are the caller's to check (from_json_value).
std::expected<std::vector<Response>, QueryAdminFailure> query_admin(RunningPluginTrait& plugin,
                                                                    std::string_view key_expr,
                                                                    std::string_view plugin_status_key);

}  // namespace qurel::plugin
