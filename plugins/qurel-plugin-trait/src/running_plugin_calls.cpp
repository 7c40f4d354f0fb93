#include <qurel/plugin/running_plugin_calls.hpp>
#include <qurel/result/assert.hpp>

#include <nlohmann/json.hpp>

#include <exception>

namespace qurel::plugin {

JsonKeyValueMap to_json_key_value_map(const nlohmann::json& object) {
  QUREL_ASSERT(object.is_object(), "a plug-in's configuration section is a JSON object");
  // nlohmann keeps object keys sorted; the default dump is the compact form.
  return JsonKeyValueMap{object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

QResult<nlohmann::json> from_json_value(const JsonValue& value) {
  try {
    return nlohmann::json::parse(value.text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(QERR("{}", e.what()));
  }
}

QResult<nlohmann::json> from_json_key_value_map(const JsonKeyValueMap& map) {
  auto value = from_json_value(JsonValue{map.text});
  if (value && !value->is_object())
    return std::unexpected(QERR("expected a JSON object, found {}", value->type_name()));
  return value;
}

QResult<std::optional<nlohmann::json>> validate_config(RunningPluginTrait& plugin, std::string_view path,
                                                       const nlohmann::json& current, const nlohmann::json& proposed) {
  const JsonKeyValueMap current_map = to_json_key_value_map(current);
  const JsonKeyValueMap proposed_map = to_json_key_value_map(proposed);
  std::expected<std::optional<JsonKeyValueMap>, std::string> answer;
  try {
    answer = plugin.validate_config(path, current_map, proposed_map);
  } catch (const std::exception& e) {
    return std::unexpected(QERR("{}", e.what()));
  } catch (...) {
    return std::unexpected(QERR("unknown exception"));
  }
  if (!answer) return std::unexpected(QERR("{}", answer.error()));
  if (!answer->has_value()) return std::optional<nlohmann::json>();
  auto replacement = from_json_key_value_map(**answer);
  if (!replacement) return std::unexpected(std::move(replacement).error());
  return std::optional<nlohmann::json>(std::move(*replacement));
}

std::expected<std::vector<Response>, QueryAdminFailure> query_admin(RunningPluginTrait& plugin,
                                                                    std::string_view key_expr,
                                                                    std::string_view plugin_status_key) {
  try {
    auto answer = plugin.query_admin(key_expr, plugin_status_key);
    if (!answer) return std::unexpected(QueryAdminFailure{QueryAdminFailure::Kind::bailed, std::move(answer).error()});
    return std::move(*answer);
  } catch (const std::exception& e) {
    return std::unexpected(QueryAdminFailure{QueryAdminFailure::Kind::threw, std::string(e.what())});
  } catch (...) {
    return std::unexpected(QueryAdminFailure{QueryAdminFailure::Kind::threw, std::nullopt});
  }
}

}  // namespace qurel::plugin
