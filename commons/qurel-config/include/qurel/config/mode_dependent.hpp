// Readers, writers and the debug print of mode-dependent settings (mode_dependent_value.hpp)
// for the value types the configuration uses: bool, i64, f64, WhatAmIMatcher, lists of
// endpoints, and the auto-connect strategy (per mode, then per target).
// Thread safety: plain values and pure functions.
#pragma once

#include <qurel/config/codec.hpp>
#include <qurel/config/json5.hpp>
#include <qurel/config/mode_dependent_value.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qurel::config {

// Readers. Each takes the JSON5 value of the setting (never null for an optional setting:
// the record leaves that unset before calling) and gives the value or a placed ReadError.
// A plain value of T's kind gives Unique; an object gives ModeValues (keys "router", "peer",
// "client"; each entry read by T's own reader); any other kind is refused with
// "invalid type: {}, expected <T> or mode dependent <T>".
std::expected<ModeDependentValue<bool>, ReadError> read_mode_dependent_bool(const J5Value& v);
std::expected<ModeDependentValue<std::int64_t>, ReadError> read_mode_dependent_i64(const J5Value& v);
std::expected<ModeDependentValue<double>, ReadError> read_mode_dependent_f64(const J5Value& v);
std::expected<ModeDependentValue<WhatAmIMatcher>, ReadError> read_mode_dependent_matcher(const J5Value& v);
std::expected<ModeDependentValue<EndPoints>, ReadError> read_mode_dependent_endpoints(const J5Value& v);
// A string names one strategy for every mode and target; an object is read per mode first
// and, when that fails, as one per-target value; only the second error is reported, placed
// at the object.
std::expected<StrategyValue, ReadError> read_mode_dependent_strategy(const J5Value& v);

// A set of modes from an array of mode names (repeats allowed; [] is the empty set).
std::expected<WhatAmIMatcher, ReadError> read_whatami_matcher(const J5Value& v);

// Writers: the Unique value alone, or an object holding only the set entries (never null),
// keys "router", "peer", "client" (or "to_…") in that order. The ordered form is for JSON
// text in declaration order; the plain form for the sorted value tree.
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<bool>& v);
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<std::int64_t>& v);
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<double>& v);
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<WhatAmIMatcher>& v);
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<EndPoints>& v);
nlohmann::ordered_json to_ordered_json(const StrategyValue& v);

template <class T>
nlohmann::json to_json_value(const ModeDependentValue<T>& v) {
  return nlohmann::json::parse(to_ordered_json(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Debug print: "Unique(true)", "Dependent(ModeValues { router: Some(1), peer: None,
// client: None })", "Dependent(TargetValues { values: ModeValues { … } })".
std::string debug_string(const ModeDependentValue<bool>& v);
std::string debug_string(const ModeDependentValue<std::int64_t>& v);
std::string debug_string(const ModeDependentValue<double>& v);
std::string debug_string(const ModeDependentValue<WhatAmIMatcher>& v);
std::string debug_string(const ModeDependentValue<EndPoints>& v);
std::string debug_string(const StrategyValue& v);

namespace codec {

// A mode-dependent setting as a record field; `Read` is one of the readers above.
template <class T, auto Read>
struct ModeDependent {
  using value_type = ModeDependentValue<T>;
  static std::expected<value_type, ReadError> read(const J5Value& v, Position) { return Read(v); }
  static void write(std::string& out, const value_type& v) {
    out += to_ordered_json(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  static nlohmann::json to_json(const value_type& v) { return to_json_value(v); }
  static void debug(std::string& out, const value_type& v) { out += debug_string(v); }
};

using ModeDependentBool = ModeDependent<bool, &read_mode_dependent_bool>;
using ModeDependentI64 = ModeDependent<std::int64_t, &read_mode_dependent_i64>;
using ModeDependentF64 = ModeDependent<double, &read_mode_dependent_f64>;
using ModeDependentMatcher = ModeDependent<WhatAmIMatcher, &read_mode_dependent_matcher>;
using ModeDependentEndPoints = ModeDependent<EndPoints, &read_mode_dependent_endpoints>;
using ModeDependentStrategy = ModeDependent<TargetDependentValue<AutoConnectStrategy>, &read_mode_dependent_strategy>;

}  // namespace codec

}  // namespace qurel::config
