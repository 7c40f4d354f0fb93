// DynamicPlugin: a plug-in that lives in a shared library, through its three stages:
// declared (where its library comes from), loaded (the library open and checked, its
// descriptor copied), started (its running instance held). Every call into the library is
// guarded: nothing it throws reaches the node.
// Thread safety: none; the manager's owner serialises access.
#pragma once

#include <qurel/config/lib_loader.hpp>
#include <qurel/plugin/plugin_stages.hpp>
#include <qurel/plugin/vtable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qurel::plugin {

// A library that has passed every check, with what the node keeps of its descriptor.
struct DynamicPluginStarter {
  config::Library library;  // first: the members below may point into it
  std::string path;         // as opened, shown as text
  std::string version;
  std::string long_version;
  PluginStartFn* start = nullptr;

  // Checks the library: its loader version, then its compatibility record, then asks it for
  // its descriptor. Errors: "Error loading {path}: {why}", why being "Plugin loader version
  // mismatch: host = 2, plugin = {}", "Plugin compatibility mismatch:\n {check's text}", the
  // platform loader's text for a missing entry point, or load_plugin's own error; the library
  // is closed again.
  static QResult<DynamicPluginStarter> get(config::OpenedLibrary opened);
};

// Found by name with a copy of the manager's loader.
struct ByName {
  config::LibLoader loader;
  std::string lib_name;
};

// Opened from the first of these paths that opens.
struct ByPaths {
  std::vector<std::string> paths;
};

using DynamicPluginSource = std::variant<ByName, ByPaths>;

class DynamicPlugin final : public DeclaredPlugin, public LoadedPlugin, public StartedPlugin {
 public:
  DynamicPlugin(std::string name, std::string id, DynamicPluginSource source, bool required);
  ~DynamicPlugin() override;
  DynamicPlugin(const DynamicPlugin&) = delete;
  DynamicPlugin& operator=(const DynamicPlugin&) = delete;

  std::string_view name() const override { return name_; }
  std::string_view id() const override { return id_; }
  std::optional<std::string_view> version() const override;
  std::optional<std::string_view> long_version() const override;
  std::string_view path() const override;
  PluginState state() const override;
  PluginReport report() const override;

  const PluginStatus& as_status() const override { return *this; }

  QResult<LoadedPlugin*> load() override;
  const LoadedPlugin* loaded() const override { return starter_ ? this : nullptr; }
  LoadedPlugin* loaded() override { return starter_ ? this : nullptr; }

  bool required() const override { return required_; }
  QResult<StartedPlugin*> start(const std::shared_ptr<DynamicRuntime>& runtime) override;
  const StartedPlugin* started() const override { return instance_ ? this : nullptr; }
  StartedPlugin* started() override { return instance_ ? this : nullptr; }

  void stop() override;
  const RunningPluginTrait& instance() const override;
  RunningPluginTrait& instance() override;

 private:
  // The library, through the source; nothing when searching by name is switched off.
  QResult<std::optional<config::OpenedLibrary>> open_library() const;
  // Records `error` in the report and returns it.
  QError fail(QError error);
  // Deletes the running instance, keeping whatever its destructor throws from escaping.
  void release_instance() noexcept;

  const std::string name_;
  const std::string id_;
  PluginReport report_;
  // Declared before instance_: members go in reverse order, so the instance is gone before
  // its library's code is unmapped.
  std::optional<DynamicPluginStarter> starter_;
  const DynamicPluginSource source_;
  std::unique_ptr<RunningPluginTrait> instance_;
  const bool required_;
};

}  // namespace qurel::plugin
