// PluginVTable: a plug-in's descriptor, which its library's load_plugin entry point gives the
// node once the loader version and the compatibility record have passed (compatibility.hpp):
// its version texts and its start operation. Part of the plug-in boundary: standard types
// only. The node copies the texts at once; the start operation stays valid while the library
// stays loaded, which the node guarantees for as long as it may call it.
// Thread safety: plain values.
#pragma once

#include <qurel/plugin/running_plugin.hpp>
#include <qurel/plugin/runtime.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qurel::plugin {

// The running plug-in, or why it did not start (an empty text says nothing more).
using StartResult = std::expected<std::unique_ptr<RunningPluginTrait>, std::string>;

// Starts the plug-in configured under `id` (its key in the node's "plugins" section, which
// may differ from the plug-in's name) on the node behind `runtime`; the plug-in may keep a
// copy of the handle. The node calls it with its plug-in lock held: a start that changes a
// "plugins/" setting (DynamicRuntime::insert_config_json5), or waits for anything that does,
// deadlocks, because the configuration's check of that change takes the same lock (the
// configuration's lock first, then the plug-in lock). An exception thrown here fails the
// start with its what() text.
using PluginStartFn = StartResult(const std::string& id, const std::shared_ptr<DynamicRuntime>& runtime);

struct PluginVTable {
  const char* plugin_version = "";
  const char* plugin_long_version = "";
  PluginStartFn* start = nullptr;
};

// What load_plugin fills in: the descriptor, or (without one) the error text.
struct LoadPluginResult {
  std::optional<PluginVTable> vtable;
  std::string error;
};

}  // namespace qurel::plugin

extern "C" {
// Called once the checks have passed; fills `result`.
void load_plugin(qurel::plugin::LoadPluginResult* result);
}
