// Settings given once for every node mode or separately per mode: ModeDependentValue<T> is
// either Unique (one value) or a ModeValues (an optional value per mode); TargetDependentValue
// does the same keyed by the mode of the node to connect to. Readers, writers, lookups and the
// debug print for the value types the configuration uses: bool, i64, f64, WhatAmIMatcher,
// lists of endpoints, and the auto-connect strategy (per mode, then per target).
// Thread safety: plain values and pure functions.
#pragma once

#include <qurel/config/autoconnect.hpp>
#include <qurel/config/codec.hpp>
#include <qurel/config/json5.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/protocol/whatami_matcher.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qurel::config {

using protocol::EndPoint;
using protocol::WhatAmI;
using protocol::WhatAmIMatcher;

template <class T>
struct Unique {
  T value;
  bool operator==(const Unique&) const = default;
};

// One optional entry per mode; stored and written in the order router, peer, client.
template <class T>
struct ModeValues {
  std::optional<T> router;
  std::optional<T> peer;
  std::optional<T> client;

  // The entry of `mode`; the client entry for any mode other than router and peer.
  const std::optional<T>& get(WhatAmI mode) const {
    switch (mode) {
      case WhatAmI::Router: return router;
      case WhatAmI::Peer: return peer;
      default: return client;
    }
  }
  bool operator==(const ModeValues&) const = default;
};

// The per-target entries, written with the keys "to_router", "to_peer", "to_client".
template <class T>
struct TargetValues {
  ModeValues<T> values;
  bool operator==(const TargetValues&) const = default;
};

template <class T>
using ModeDependentValue = std::variant<Unique<T>, ModeValues<T>>;
template <class T>
using TargetDependentValue = std::variant<Unique<T>, TargetValues<T>>;

using EndPoints = std::vector<EndPoint>;
// The strategy setting: one target-dependent strategy per own mode.
using StrategyValue = ModeDependentValue<TargetDependentValue<AutoConnectStrategy>>;

// The value that applies to a node of `mode`: the Unique value whatever the mode, or the
// entry of that mode; nothing when that entry is unset. No fallback between modes.
template <class T>
std::optional<T> for_mode(const ModeDependentValue<T>& v, WhatAmI mode) {
  if (const auto* u = std::get_if<Unique<T>>(&v)) return u->value;
  return std::get<ModeValues<T>>(v).get(mode);
}
// An unset optional setting gives nothing for every mode.
template <class T>
std::optional<T> for_mode(const std::optional<ModeDependentValue<T>>& v, WhatAmI mode) {
  if (!v) return std::nullopt;
  return for_mode(*v, mode);
}

// The strategy for connecting to a node of mode `target`.
template <class T>
std::optional<T> for_target(const TargetDependentValue<T>& v, WhatAmI target) {
  if (const auto* u = std::get_if<Unique<T>>(&v)) return u->value;
  return std::get<TargetValues<T>>(v).values.get(target);
}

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
