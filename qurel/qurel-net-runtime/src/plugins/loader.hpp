// Loading and starting the plug-ins named in a node's configuration, for the runtime builder:
// load_plugins declares and loads them into a new manager before the runtime exists;
// start_plugins starts the loaded ones with a handle to the built runtime. A required
// plug-in's failure stops the start-up (the error result); an optional one's is logged.
// Thread safety: load_plugins runs on the building thread before the manager is shared;
// start_plugins holds the runtime's plug-in lock while it runs.
#pragma once

#include <qurel/plugin/manager.hpp>
#include <qurel/plugin/runtime.hpp>
#include <qurel/result/result.hpp>

#include <memory>

namespace qurel::config {
struct Config;
}  // namespace qurel::config

namespace qurel::net::runtime {

class Runtime;

// The library-name prefix of the node's plug-ins: plug-in "x" is the library "qurel_plugin_x".
inline constexpr std::string_view kPluginLibPrefix = "qurel_plugin_";

// A manager holding every plug-in of `config`'s "plugins" section, handled in ascending id
// order: each is declared (by its "__path__" list, else by name with the configuration's
// library loader, which searches nothing when plug-in loading is off) and loaded. Errors (the
// start-up stops): an invalid entry's text ("Plugin configurations must be objects", the
// invalid "__required__" or "__path__" texts), whether the plug-in is required or not;
// "Plugin load failure: {}" for a required plug-in that cannot be declared or loaded (an
// optional one is logged at error level and the next entry follows).
QResult<plugin::PluginsManager> load_plugins(const config::Config& config);

// The handle a plug-in is started with: it shares `runtime` (a plug-in that keeps it keeps the
// node's state alive until the runtime closes and stops the plug-in).
std::shared_ptr<plugin::DynamicRuntime> plugin_runtime(const Runtime& runtime);

// Starts every loaded plug-in of `runtime`'s manager, in declaration order, with a handle to
// `runtime`; plug-ins that are only declared are skipped. Errors (the start-up stops):
// "Required plugin \"{id}\" failed to start: {why}" for a required plug-in; for any plug-in
// that threw something whose text cannot be read, a text naming it and its library and
// advising to rebuild it with the node's toolchain. An optional plug-in's failure is logged.
QResult<void> start_plugins(const Runtime& runtime);

}  // namespace qurel::net::runtime
