#include <qurel/config/config_names.hpp>
#include <qurel/config/describe.hpp>
#include <qurel/config/free_json.hpp>
#include <qurel/config/mode_dependent.hpp>
#include <qurel/config/numbers.hpp>

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace qurel::config {

namespace {

namespace names = config_names;

constexpr std::array<std::string_view, 3> kModes = {"router", "peer", "client"};

template <class T>
using Read = std::expected<T, ReadError>;

int mode_index(std::string_view key) {
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    if (kModes[i] == key) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
std::optional<T>& slot(ModeValues<T>& values, int index) {
  return index == 0 ? values.router : index == 1 ? values.peer : values.client;
}
template <class T>
const std::optional<T>& slot(const ModeValues<T>& values, int index) {
  return index == 0 ? values.router : index == 1 ? values.peer : values.client;
}

std::string unknown_mode_field(std::string_view key) {
  return fmt::format("unknown field `{}`, expected {}", key, name_list(kModes));
}

ReadError error_at(std::string_view message, const J5Value& v) { return ReadError(std::string(message), v.pos); }

// ---- entry readers: T's own reader -------------------------------------------------------

Read<bool> entry_bool(const J5Value& v) {
  if (v.kind != J5Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

Read<std::int64_t> entry_i64(const J5Value& v) {
  auto d = read_number(v);
  if (!d) return std::unexpected(d.error());
  return saturating_cast<std::int64_t>(*d);
}

Read<double> entry_f64(const J5Value& v) { return read_number(v); }

Read<EndPoints> entry_endpoints(const J5Value& v) {
  if (v.kind != J5Kind::array) return std::unexpected(invalid_type(v, "a sequence"));
  EndPoints out;
  out.reserve(v.items.size());
  for (const J5Value& item : v.items) {
    if (item.kind != J5Kind::string) return std::unexpected(invalid_type(item, names::kStringExpectation));
    auto e = EndPoint::try_from(item.text);
    if (!e) return std::unexpected(error_at(e.error().message(), item));
    out.push_back(std::move(*e));
  }
  return out;
}

// ---- the plain-or-per-mode reader --------------------------------------------------------

template <class T, class Entry>
Read<ModeValues<T>> read_mode_values(const J5Value& obj, Entry entry) {
  ModeValues<T> out;
  std::array<bool, 3> seen{};
  for (const J5Member& m : obj.members) {
    const int index = mode_index(m.key);
    if (index < 0) return std::unexpected(ReadError(unknown_mode_field(m.key), m.key_pos));
    if (seen[static_cast<std::size_t>(index)]) {
      return std::unexpected(ReadError(fmt::format("duplicate field `{}`", m.key), obj.pos));
    }
    seen[static_cast<std::size_t>(index)] = true;
    if (m.value.is_null()) continue;
    auto value = entry(m.value);
    if (!value) return std::unexpected(value.error());
    slot(out, index) = std::move(*value);
  }
  return out;
}

// `plain` gives nothing when `v` is not of T's plain kind, else the value or its error.
template <class T, class Plain, class Entry>
Read<ModeDependentValue<T>> read_mode_dependent(const J5Value& v, std::string_view expected, Plain plain,
                                                Entry entry) {
  if (v.kind == J5Kind::object) {
    auto values = read_mode_values<T>(v, entry);
    if (!values) return std::unexpected(values.error());
    return ModeDependentValue<T>(std::move(*values));
  }
  std::optional<Read<T>> value = plain(v);
  if (!value) return std::unexpected(invalid_type(v, expected));
  if (!*value) return std::unexpected(value->error());
  return ModeDependentValue<T>(Unique<T>{std::move(**value)});
}

bool is_integer(const J5Value& v) {
  return v.kind == J5Kind::number && classify_number(v.text) == NumberKind::integer;
}

// ---- the strategy, read from an in-memory JSON value -------------------------------------

using StrategyTargets = TargetDependentValue<AutoConnectStrategy>;

std::expected<StrategyTargets, std::string> strategy_targets_from_json(const nlohmann::json& v) {
  if (v.is_string()) {
    auto s = autoconnect_strategy_from_name(v.get_ref<const std::string&>());
    if (!s) return std::unexpected(s.error());
    return StrategyTargets(Unique<AutoConnectStrategy>{*s});
  }
  if (!v.is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected AutoConnectStrategy or target dependent "
                                       "AutoConnectStrategy",
                                       describe_json(v)));
  }
  TargetValues<AutoConnectStrategy> out;
  for (const auto& [key, value] : v.items()) {  // keys in ascending byte order
    constexpr std::string_view kPrefix = "to_";
    if (std::string_view(key).substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string_view rest = std::string_view(key).substr(kPrefix.size());
    const int index = mode_index(rest);
    if (index < 0) return std::unexpected(unknown_mode_field(rest));
    if (value.is_null()) continue;
    auto s = autoconnect_strategy_from_json(value);
    if (!s) return std::unexpected(s.error());
    slot(out.values, index) = *s;
  }
  return StrategyTargets(std::move(out));
}

std::expected<ModeValues<StrategyTargets>, std::string> strategy_modes_from_json(const nlohmann::json& v) {
  ModeValues<StrategyTargets> out;
  for (const auto& [key, value] : v.items()) {
    const int index = mode_index(key);
    if (index < 0) return std::unexpected(unknown_mode_field(key));
    if (value.is_null()) continue;
    auto targets = strategy_targets_from_json(value);
    if (!targets) return std::unexpected(targets.error());
    slot(out, index) = std::move(*targets);
  }
  return out;
}

// ---- writers ------------------------------------------------------------------------------

nlohmann::ordered_json plain_json(bool v) { return v; }
nlohmann::ordered_json plain_json(std::int64_t v) { return v; }
nlohmann::ordered_json plain_json(double v) { return v; }  // non-finite values dump as null
nlohmann::ordered_json plain_json(const WhatAmIMatcher& v) {
  auto out = nlohmann::ordered_json::array();
  for (WhatAmI w : v.roles()) out.push_back(protocol::whatami_to_str(w));
  return out;
}
nlohmann::ordered_json plain_json(const EndPoints& v) {
  auto out = nlohmann::ordered_json::array();
  for (const EndPoint& e : v) out.push_back(e.as_str());
  return out;
}
nlohmann::ordered_json plain_json(AutoConnectStrategy v) { return autoconnect_strategy_name(v); }
nlohmann::ordered_json plain_json(const StrategyTargets& v);

template <class T>
nlohmann::ordered_json values_json(const ModeValues<T>& values, std::string_view prefix) {
  auto out = nlohmann::ordered_json::object();
  for (int i = 0; i < 3; ++i) {
    const auto& entry = slot(values, i);
    if (entry) out[fmt::format("{}{}", prefix, kModes[static_cast<std::size_t>(i)])] = plain_json(*entry);
  }
  return out;
}

nlohmann::ordered_json plain_json(const StrategyTargets& v) {
  if (const auto* u = std::get_if<Unique<AutoConnectStrategy>>(&v)) return plain_json(u->value);
  return values_json(std::get<TargetValues<AutoConnectStrategy>>(v).values, "to_");
}

template <class T>
nlohmann::ordered_json mode_json(const ModeDependentValue<T>& v) {
  if (const auto* u = std::get_if<Unique<T>>(&v)) return plain_json(u->value);
  return values_json(std::get<ModeValues<T>>(v), "");
}

// ---- debug print ------------------------------------------------------------------------

std::string plain_debug(bool v) { return v ? "true" : "false"; }
std::string plain_debug(std::int64_t v) { return fmt::format("{}", v); }
std::string plain_debug(double v) { return format_float(v); }
std::string plain_debug(const WhatAmIMatcher& v) { return fmt::format("{}", v); }
std::string plain_debug(const EndPoints& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }
std::string plain_debug(AutoConnectStrategy v) { return std::string(autoconnect_strategy_print_name(v)); }
std::string plain_debug(const StrategyTargets& v);

template <class T>
std::string values_debug(const ModeValues<T>& values) {
  auto one = [](const std::optional<T>& e) { return e ? fmt::format("Some({})", plain_debug(*e)) : "None"; };
  return fmt::format("ModeValues {{ router: {}, peer: {}, client: {} }}", one(values.router), one(values.peer),
                     one(values.client));
}

std::string plain_debug(const StrategyTargets& v) {
  if (const auto* u = std::get_if<Unique<AutoConnectStrategy>>(&v)) {
    return fmt::format("Unique({})", plain_debug(u->value));
  }
  return fmt::format("Dependent(TargetValues {{ values: {} }})",
                     values_debug(std::get<TargetValues<AutoConnectStrategy>>(v).values));
}

template <class T>
std::string mode_debug(const ModeDependentValue<T>& v) {
  if (const auto* u = std::get_if<Unique<T>>(&v)) return fmt::format("Unique({})", plain_debug(u->value));
  return fmt::format("Dependent({})", values_debug(std::get<ModeValues<T>>(v)));
}

}  // namespace

std::expected<WhatAmIMatcher, ReadError> read_whatami_matcher(const J5Value& v) {
  if (v.kind != J5Kind::array) return std::unexpected(invalid_type(v, names::kWhatAmIMatcherExpectation));
  WhatAmIMatcher out;
  for (const J5Value& item : v.items) {
    if (item.kind != J5Kind::string) {
      return std::unexpected(invalid_type(item, names::kWhatAmIMatcherElementExpectation));
    }
    auto w = protocol::whatami_from_str(item.text);
    if (!w) {
      return std::unexpected(invalid_value(fmt::format("string {}", debug_quote(item.text)),
                                           names::kWhatAmIMatcherElementExpectation, item.pos));
    }
    out = out.with(*w);
  }
  return out;
}

Read<ModeDependentValue<bool>> read_mode_dependent_bool(const J5Value& v) {
  return read_mode_dependent<bool>(
      v, "bool or mode dependent bool",
      [](const J5Value& x) -> std::optional<Read<bool>> {
        if (x.kind != J5Kind::boolean) return std::nullopt;
        return Read<bool>(x.boolean);
      },
      entry_bool);
}

Read<ModeDependentValue<std::int64_t>> read_mode_dependent_i64(const J5Value& v) {
  return read_mode_dependent<std::int64_t>(
      v, "i64 or mode dependent i64",
      [](const J5Value& x) -> std::optional<Read<std::int64_t>> {
        if (!is_integer(x)) return std::nullopt;
        auto n = to_i64_by_kind(x.text);
        if (!n) return Read<std::int64_t>(std::unexpected(error_at(n.error(), x)));
        return Read<std::int64_t>(*n);
      },
      entry_i64);
}

Read<ModeDependentValue<double>> read_mode_dependent_f64(const J5Value& v) {
  return read_mode_dependent<double>(
      v, "f64 or mode dependent f64",
      [](const J5Value& x) -> std::optional<Read<double>> {
        if (x.kind != J5Kind::number) return std::nullopt;
        if (is_integer(x)) {
          auto n = to_i64_by_kind(x.text);
          if (!n) return Read<double>(std::unexpected(error_at(n.error(), x)));
          return Read<double>(static_cast<double>(*n));
        }
        auto d = to_f64(x.text);
        if (!d) return Read<double>(std::unexpected(error_at(d.error(), x)));
        return Read<double>(*d);
      },
      entry_f64);
}

Read<ModeDependentValue<WhatAmIMatcher>> read_mode_dependent_matcher(const J5Value& v) {
  return read_mode_dependent<WhatAmIMatcher>(
      v, "WhatAmIMatcher or mode dependent WhatAmIMatcher",
      [](const J5Value& x) -> std::optional<Read<WhatAmIMatcher>> {
        if (x.kind != J5Kind::array) return std::nullopt;
        return read_whatami_matcher(x);
      },
      read_whatami_matcher);
}

Read<ModeDependentValue<EndPoints>> read_mode_dependent_endpoints(const J5Value& v) {
  return read_mode_dependent<EndPoints>(
      v, "list of endpoints or mode dependent list of endpoints",
      [](const J5Value& x) -> std::optional<Read<EndPoints>> {
        if (x.kind != J5Kind::array) return std::nullopt;
        return entry_endpoints(x);
      },
      entry_endpoints);
}

Read<StrategyValue> read_mode_dependent_strategy(const J5Value& v) {
  if (v.kind == J5Kind::string) {
    auto s = autoconnect_strategy_from_name(v.text);
    if (!s) return std::unexpected(error_at(s.error(), v));
    return StrategyValue(Unique<StrategyTargets>{StrategyTargets(Unique<AutoConnectStrategy>{*s})});
  }
  if (v.kind != J5Kind::object) {
    return std::unexpected(invalid_type(v, "AutoConnectStrategy or mode dependent AutoConnectStrategy"));
  }
  auto json = to_free_json(v);
  if (!json) return std::unexpected(json.error());
  if (auto modes = strategy_modes_from_json(*json)) return StrategyValue(std::move(*modes));
  auto targets = strategy_targets_from_json(*json);
  if (!targets) return std::unexpected(error_at(targets.error(), v));
  return StrategyValue(Unique<StrategyTargets>{std::move(*targets)});
}

nlohmann::ordered_json to_ordered_json(const ModeDependentValue<bool>& v) { return mode_json(v); }
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<std::int64_t>& v) { return mode_json(v); }
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<double>& v) { return mode_json(v); }
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<WhatAmIMatcher>& v) { return mode_json(v); }
nlohmann::ordered_json to_ordered_json(const ModeDependentValue<EndPoints>& v) { return mode_json(v); }
nlohmann::ordered_json to_ordered_json(const StrategyValue& v) { return mode_json(v); }

std::string debug_string(const ModeDependentValue<bool>& v) { return mode_debug(v); }
std::string debug_string(const ModeDependentValue<std::int64_t>& v) { return mode_debug(v); }
std::string debug_string(const ModeDependentValue<double>& v) { return mode_debug(v); }
std::string debug_string(const ModeDependentValue<WhatAmIMatcher>& v) { return mode_debug(v); }
std::string debug_string(const ModeDependentValue<EndPoints>& v) { return mode_debug(v); }
std::string debug_string(const StrategyValue& v) { return mode_debug(v); }

}  // namespace qurel::config
