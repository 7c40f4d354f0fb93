// AutoConnectStrategy: which of two discovered nodes starts the connection between them:
// "always" (this node connects), or "greater-qid" (only the node with the greater id does).
// Read by name, or from an in-memory JSON value as the per-target strategy settings hold it.
// Thread safety: a plain value and pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qurel::config {

enum class AutoConnectStrategy : std::uint8_t { Always, GreaterQid };

// "always", "greater-qid".
std::string_view autoconnect_strategy_name(AutoConnectStrategy s);
// "Always", "GreaterQid".
std::string_view autoconnect_strategy_print_name(AutoConnectStrategy s);

// The strategy of a name, matched exactly. Error: "unknown variant `{}`, expected `always`
// or `greater-qid`".
std::expected<AutoConnectStrategy, std::string> autoconnect_strategy_from_name(std::string_view name);

// From an in-memory JSON value: a name, or an object with exactly one key, a name, whose
// value is null. Errors: an unknown name; "invalid value: map, expected map with a single
// key" for an object of another size; "invalid type: {}, expected unit" for a non-null
// value under the key; "invalid type: {}, expected string or map" for any other kind.
std::expected<AutoConnectStrategy, std::string> autoconnect_strategy_from_json(const nlohmann::json& v);

// How refusals describe an in-memory JSON value: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "unit value", "sequence", "map".
std::string describe_json(const nlohmann::json& v);

}  // namespace qurel::config
