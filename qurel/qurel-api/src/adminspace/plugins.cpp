#include "adminspace/plugins.hpp"

#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/plugin/manager.hpp>
#include <qurel/plugin/running_plugin_calls.hpp>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "adminspace/adminspace.hpp"
#include "adminspace/handlers.hpp"
#include "adminspace/replies.hpp"

namespace qurel::adminspace {

namespace {

std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

std::string debug_string(const plugin::PluginStatusRec& r) {
  return fmt::format(
      "PluginStatusRec {{ name: {:?}, id: {:?}, version: {}, long_version: {}, path: {:?}, state: {}, report: "
      "PluginReport {{ level: {}, messages: {} }} }}",
      r.name, r.id, optional_text(r.version), optional_text(r.long_version), r.path, plugin::to_string(r.state),
      plugin::to_string(r.report.level), r.report.messages);
}

// `id` as one key-expression chunk. Error: the validation's, or "'{}' is not a single chunk".
QResult<keyexpr> id_chunk(std::string_view id) {
  QResult<keyexpr> chunk = keyexpr::try_from(id);
  if (chunk && id.find('/') != std::string_view::npos) {
    return std::unexpected(QERR("'{}' is not a single chunk", id));
  }
  return chunk;
}

}  // namespace

QResult<std::string> status_record_json(const plugin::PluginStatusRec& record) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  out["name"] = record.name;
  out["id"] = record.id;
  if (record.version) out["version"] = *record.version;
  out["long_version"] = record.long_version ? ordered_json(*record.long_version) : ordered_json(nullptr);
  out["path"] = record.path;
  out["state"] = plugin::to_string(record.state);
  ordered_json report = ordered_json::object();
  report["level"] = plugin::to_string(record.report.level);
  if (!record.report.messages.empty()) report["messages"] = record.report.messages;
  out["report"] = std::move(report);
  try {
    return out.dump();
  } catch (const ordered_json::exception& e) {
    return std::unexpected(QERR("{}", e.what()));
  }
}

void plugins_data(keyexpr base, const AdminContext& context, Query query) {
  const net::runtime::Runtime& runtime = context.runtime;
  const log::Span in("plugins_data");
  net::runtime::with_plugins(runtime, [&](const plugin::PluginsManager& manager) {
    QLOG(debug, kAdminSpaceLog, "requested plugins status {}", query.key_expr().as_str());
    const std::vector<keyexpr> rest = query.key_expr().as_keyexpr().strip_prefix(base);
    if (rest.empty()) return;
    for (const plugin::PluginStatusRec& status : manager.plugins_status(rest.front())) {
      QLOG(debug, kAdminSpaceLog, "plugin status: {}", debug_string(status));
      QResult<keyexpr> id = id_chunk(status.id);
      QResult<std::string> text = id ? status_record_json(status) : QResult<std::string>(std::unexpected(id.error()));
      if (!text) {
        QLOG(debug, kAdminSpaceLog, "Admin query error: {}", text.error());
        continue;
      }
      send_reply(query, KeyExpr(base.div(*id)), std::move(*text), kJson);
    }
  });
}

void plugins_status(keyexpr base, const AdminContext& context, Query query) {
  const net::runtime::Runtime& runtime = context.runtime;
  net::runtime::with_plugins(runtime, [&](plugin::PluginsManager& manager) {
    for (plugin::PluginRecord& record : manager.plugins()) {
      if (record.loaded() == nullptr || record.started() == nullptr) continue;
      const std::string status_key = fmt::format("{}/{}", base, record.id());
      const std::string path_text = status_key + "/__path__";
      QResult<OwnedKeyExpr> path_key = id_chunk(record.id()).has_value()
                                           ? OwnedKeyExpr::try_from(path_text)
                                           : QResult<OwnedKeyExpr>(std::unexpected(QERR("invalid id")));
      if (!path_key) {
        QLOG(error, kAdminSpaceLog, "Error: invalid plugin path key {}", path_text);
        continue;
      }
      if (query.key_expr().intersects(*path_key)) {
        send_reply(query, KeyExpr(std::move(*path_key)), std::string(record.path()), kTextPlain);
      }
      const OwnedKeyExpr delegation = OwnedKeyExpr::from_boxed_str_unchecked(status_key + "/**");
      if (!query.key_expr().intersects(delegation)) continue;
      const std::string_view asked = query.key_expr().as_str();
      auto answer = plugin::query_admin(record.started()->instance(), asked, status_key);
      if (!answer) {
        const plugin::QueryAdminFailure& failure = answer.error();
        if (failure.kind == plugin::QueryAdminFailure::Kind::bailed) {
          QLOG(error, kAdminSpaceLog, "Plugin {} bailed from responding to {}: {}", record.id(), asked,
               failure.message.value_or(""));
        } else if (failure.message) {
          QLOG(error, kAdminSpaceLog, "Plugin {} panicked while responding to {}: {}", record.id(), asked,
               *failure.message);
        } else {
          QLOG(error, kAdminSpaceLog,
               "Plugin {} panicked while responding to {}. The panic message couldn't be recovered.", record.id(),
               asked);
        }
        continue;
      }
      for (plugin::Response& response : *answer) {
        QResult<OwnedKeyExpr> key = OwnedKeyExpr::try_from(std::move(response.key));
        if (!key) {
          QLOG(error, kAdminSpaceLog, "Error: plugin {} replied with an invalid key", status_key);
          continue;
        }
        QResult<nlohmann::json> value = plugin::from_json_value(response.value);
        if (!value) {
          QLOG(debug, kAdminSpaceLog, "Admin query error: {}", value.error());
          continue;
        }
        std::string text;
        try {
          text = value->dump();
        } catch (const nlohmann::json::exception& e) {
          QLOG(debug, kAdminSpaceLog, "Admin query error: {}", e.what());
          continue;
        }
        send_reply(query, KeyExpr(std::move(*key)), std::move(text), kJson);
      }
    }
  });
}

}  // namespace qurel::adminspace
