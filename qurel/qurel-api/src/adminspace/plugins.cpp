#include "adminspace/plugins.hpp"

#include <nlohmann/json.hpp>

namespace qurel::adminspace {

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

}  // namespace qurel::adminspace
