#include <qurel/config/autoconnect.hpp>
#include <qurel/config/describe.hpp>
#include <qurel/config/numbers.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace qurel::config {

namespace {

constexpr std::array<std::string_view, 2> kNames = {"always", "greater-qid"};

std::string unknown_variant(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(kNames));
}

}  // namespace

std::string_view autoconnect_strategy_name(AutoConnectStrategy s) {
  return s == AutoConnectStrategy::Always ? kNames[0] : kNames[1];
}

std::string_view autoconnect_strategy_print_name(AutoConnectStrategy s) {
  return s == AutoConnectStrategy::Always ? "Always" : "GreaterQid";
}

std::expected<AutoConnectStrategy, std::string> autoconnect_strategy_from_name(std::string_view name) {
  if (name == kNames[0]) return AutoConnectStrategy::Always;
  if (name == kNames[1]) return AutoConnectStrategy::GreaterQid;
  return std::unexpected(unknown_variant(name));
}

std::expected<AutoConnectStrategy, std::string> autoconnect_strategy_from_json(const nlohmann::json& v) {
  if (v.is_string()) return autoconnect_strategy_from_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = v.begin();
    auto s = autoconnect_strategy_from_name(it.key());
    if (!s) return s;
    if (!it.value().is_null()) {
      return std::unexpected(fmt::format("invalid type: {}, expected unit", describe_json(it.value())));
    }
    return s;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected string or map", describe_json(v)));
}

std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case nlohmann::json::value_t::string: return fmt::format("string {}", debug_quote(v.get_ref<const std::string&>()));
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace qurel::config
