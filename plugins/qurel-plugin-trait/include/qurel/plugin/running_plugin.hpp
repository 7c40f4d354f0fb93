// RunningPluginTrait: what a started plug-in offers the node, made by the plug-in library's
// start operation and owned by the node until the plug-in is stopped. PluginControl, its
// first half, is what anything holding plug-ins answers: a report and the statuses of the
// plug-ins below it. Part of the plug-in boundary: standard types only; errors cross as
// text, JSON as text (json_map.hpp).
// Thread safety: the node calls one plug-in's operations one at a time, with its plug-in lock
// held: an operation must not wait for anything that needs that lock (see runtime.hpp).
#pragma once

#include <qurel/plugin/json_map.hpp>
#include <qurel/plugin/status.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::plugin {

class PluginControl {
 public:
  virtual ~PluginControl() = default;

  // The plug-in's own report; by default an empty Info report.
  virtual PluginReport report() const { return {}; }

  // The statuses of the plug-ins this one holds whose names the key expression `names`
  // includes; the node shows them as "{id}/{name}". By default none.
  virtual std::vector<PluginStatusRec> plugins_status(std::string_view names) const {
    static_cast<void>(names);
    return {};
  }

 protected:
  PluginControl() = default;
  PluginControl(const PluginControl&) = default;
  PluginControl& operator=(const PluginControl&) = default;
};

// One entry a plug-in answers under the node's admin space: its key and its JSON value.
struct Response {
  std::string key;
  JsonValue value;
};

class RunningPluginTrait : public PluginControl {
 public:
  // Checks a change of this plug-in's configuration section: `path` is the changed value's
  // path inside the section, `current` and `proposed` the whole section before and after.
  // Nothing: the proposed section is stored. A map: it is stored instead. An error: the
  // change is refused with that text.
  virtual std::expected<std::optional<JsonKeyValueMap>, std::string> validate_config(
      std::string_view path, const JsonKeyValueMap& current, const JsonKeyValueMap& proposed) = 0;

  // Answers an admin query for the key expression `key_expr`; `plugin_status_key` is the key
  // of this plug-in's status, under which its own entries usually lie. An error stops the
  // answer with that text.
  virtual std::expected<std::vector<Response>, std::string> query_admin(std::string_view key_expr,
                                                                        std::string_view plugin_status_key) = 0;
};

}  // namespace qurel::plugin
