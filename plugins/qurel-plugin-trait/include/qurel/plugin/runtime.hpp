// DynamicRuntime: what a started plug-in may ask of its node, handed to its start operation as
// a shared handle (a copy shares the node; releasing the last copy the plug-in holds lets the
// node go). The node implements it. Errors cross as text. Part of the plug-in boundary:
// standard types only.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qurel::plugin {

class DynamicRuntime {
 public:
  virtual ~DynamicRuntime() = default;

  // The node's id, lower-case hexadecimal.
  virtual std::string id() const = 0;
  // The node's role: "router", "peer" or "client".
  virtual std::string whatami() const = 0;

  // The JSON text of the live configuration's value at the "/"-separated `key`. Errors: the
  // configuration's look-up text (an unknown key, say).
  virtual std::expected<std::string, std::string> get_config(std::string_view key) const = 0;

  // Sets the value at `key` from JSON5 text. Only keys under "plugins/" are accepted, and the
  // change is checked by the plug-in that owns that section. Errors: the refusal's text.
  // Must not be called from inside a plug-in's start or one of its RunningPluginTrait
  // operations: the node holds its plug-in lock there, and the check takes it again.
  virtual std::expected<void, std::string> insert_config_json5(std::string_view key, std::string_view value) = 0;

 protected:
  DynamicRuntime() = default;
  DynamicRuntime(const DynamicRuntime&) = default;
  DynamicRuntime& operator=(const DynamicRuntime&) = default;
};

}  // namespace qurel::plugin
