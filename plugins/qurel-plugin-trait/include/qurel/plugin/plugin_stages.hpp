// The three stages through which the node sees one of its plug-ins: DeclaredPlugin (named in
// the configuration; may be loaded), LoadedPlugin (its library open and checked; may be
// started) and StartedPlugin (running; may be stopped). A plug-in object offers all three;
// loaded() and started() answer it as the later stage once it has reached it. Host side: the
// node's code, not plug-in libraries, includes this.
// Thread safety: none of its own; the node keeps its plug-ins behind its plug-in lock.
#pragma once

#include <qurel/plugin/running_plugin.hpp>
#include <qurel/plugin/runtime.hpp>
#include <qurel/plugin/status.hpp>
#include <qurel/result/result.hpp>

#include <memory>

namespace qurel::plugin {

class LoadedPlugin;
class StartedPlugin;

class DeclaredPlugin : public virtual PluginStatus {
 public:
  virtual const PluginStatus& as_status() const = 0;

  // Opens the plug-in's library and checks it: loader version, compatibility record, then its
  // descriptor. Returns the plug-in as loaded; nullptr when it is to be found by name while
  // searching by name is switched off (a warning, not an error; it stays Declared). Already
  // loaded: a warning, and the plug-in as it is. Errors (also recorded in its report; it stays
  // Declared): "Plugin not found in [...]" (every path failed), the loader's texts, "Error
  // loading {path}: {why}".
  virtual QResult<LoadedPlugin*> load() = 0;

  // The plug-in as loaded, or nullptr while it is not.
  virtual const LoadedPlugin* loaded() const = 0;
  virtual LoadedPlugin* loaded() = 0;
};

class LoadedPlugin : public virtual PluginStatus {
 public:
  virtual const PluginStatus& as_status() const = 0;

  // Whether the plug-in's failure stops the node's start-up.
  virtual bool required() const = 0;

  // Starts the plug-in under its id with `runtime` (see PluginStartFn). Already started: a
  // warning, nothing called. Errors (also recorded in its report; it stays Loaded): "Plugin
  // `{name}` not loaded" when it is only declared; the plug-in's own error text, or the
  // what() text of what it threw; an exception of another type gives an error of kind
  // PluginThrewUnknown (plugin_errors.hpp).
  virtual QResult<StartedPlugin*> start(const std::shared_ptr<DynamicRuntime>& runtime) = 0;

  // The plug-in as started, or nullptr while it is not.
  virtual const StartedPlugin* started() const = 0;
  virtual StartedPlugin* started() = 0;
};

class StartedPlugin : public virtual PluginStatus {
 public:
  virtual const PluginStatus& as_status() const = 0;

  // Releases the running plug-in (the library tears it down) and clears the report; the
  // plug-in is Loaded again and its library stays open.
  virtual void stop() = 0;

  // The running plug-in; valid until stop() or until the plug-in goes away. Calls into it run
  // plug-in code: make them through running_plugin_calls.hpp, which keeps exceptions out.
  virtual const RunningPluginTrait& instance() const = 0;
  virtual RunningPluginTrait& instance() = 0;
};

}  // namespace qurel::plugin
