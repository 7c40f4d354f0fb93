// PluginsManager: the node's registry of plug-ins, in declaration order, each held by a
// PluginRecord through its DeclaredPlugin stage. It declares dynamic plug-ins (shared
// libraries found by name with its library loader, or given by paths), finds them by id and
// lists their statuses. A plug-in is never removed; its library stays open as long as the
// manager holds it. Host side.
// Thread safety: none of its own. The node keeps it behind one mutex and holds that mutex
// for every use, calls into plug-ins included.
#pragma once

#include <qurel/plugin/plugin_stages.hpp>
#include <qurel/plugin/status.hpp>
#include <qurel/result/result.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel {
class keyexpr;
}
namespace qurel::config {
class LibLoader;
}

namespace qurel::plugin {

// One declared plug-in; its status operations forward to it.
class PluginRecord final : public PluginStatus {
 public:
  explicit PluginRecord(std::unique_ptr<DeclaredPlugin> plugin) : plugin_(std::move(plugin)) {}

  DeclaredPlugin& declared() { return *plugin_; }
  const DeclaredPlugin& declared() const { return *plugin_; }
  LoadedPlugin* loaded() { return plugin_->loaded(); }
  const LoadedPlugin* loaded() const { return plugin_->loaded(); }
  // The plug-in as started, or nullptr while it is not.
  StartedPlugin* started();
  const StartedPlugin* started() const;

  std::string_view name() const override { return plugin_->name(); }
  std::string_view id() const override { return plugin_->id(); }
  std::optional<std::string_view> version() const override { return plugin_->version(); }
  std::optional<std::string_view> long_version() const override { return plugin_->long_version(); }
  std::string_view path() const override { return plugin_->path(); }
  PluginState state() const override { return plugin_->state(); }
  PluginReport report() const override { return plugin_->report(); }

 private:
  std::unique_ptr<DeclaredPlugin> plugin_;
};

class PluginsManager {
 public:
  // `loader` finds the plug-ins declared by name; without one they cannot be declared.
  // `default_lib_prefix` goes in front of a plug-in's name to make its library name (the node
  // uses "qurel_plugin_").
  PluginsManager(std::optional<config::LibLoader> loader, std::string default_lib_prefix);
  ~PluginsManager();
  PluginsManager(PluginsManager&&) noexcept;
  PluginsManager& operator=(PluginsManager&&) noexcept;

  const std::string& default_lib_prefix() const { return default_lib_prefix_; }

  // Declares the plug-in `name` under `id`, to be found by its library name (the prefix, then
  // `name`) with the manager's loader. Error: "Dynamic plugin loading is disabled" without a
  // loader (nothing is declared). The returned reference lives as long as the manager.
  QResult<DeclaredPlugin*> declare_dynamic_plugin_by_name(std::string id, std::string name, bool required);

  // Declares the plug-in `name` under `id`, to be opened from the first of `paths` that
  // opens; the loader plays no part. The returned reference lives as long as the manager.
  DeclaredPlugin& declare_dynamic_plugin_by_paths(std::string id, std::string name, std::vector<std::string> paths,
                                                  bool required);

  // The record with this id, or nullptr.
  PluginRecord* plugin(std::string_view id);
  const PluginRecord* plugin(std::string_view id) const;

  // Every record, in declaration order.
  std::span<PluginRecord> plugins() { return plugins_; }
  std::span<const PluginRecord> plugins() const { return plugins_; }

  // The statuses of the plug-ins whose ids `names` includes, in declaration order; a started
  // plug-in is also asked for its own sub-plug-ins with what `names` leaves after its id, and
  // they follow it, named "{id}/{name}". A plug-in whose id is no key expression matches no
  // pattern.
  std::vector<PluginStatusRec> plugins_status(keyexpr names) const;

 private:
  std::string default_lib_prefix_;
  std::vector<PluginRecord> plugins_;
  std::unique_ptr<const config::LibLoader> loader_;  // null: declaring by name is refused
};

}  // namespace qurel::plugin
