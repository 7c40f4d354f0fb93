// The status of a plug-in as the node reports it: its state (Declared, Loaded, Started), its
// report (a level and messages), the PluginStatus interface through which the node reads a
// plug-in, and PluginStatusRec, a snapshot of it. Part of the plug-in boundary: standard
// types only, shared by the host and plug-in libraries.
// Thread safety: plain values; a PluginStatus is read under its owner's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::plugin {

enum class PluginState : std::uint8_t { Declared, Loaded, Started };

// Ordered: Info < Warning < Error.
enum class PluginReportLevel : std::uint8_t { Info, Warning, Error };

constexpr std::string_view to_string(PluginState state) noexcept {
  switch (state) {
    case PluginState::Declared:
      return "Declared";
    case PluginState::Loaded:
      return "Loaded";
    case PluginState::Started:
      return "Started";
  }
  return "?";
}

constexpr std::string_view to_string(PluginReportLevel level) noexcept {
  switch (level) {
    case PluginReportLevel::Info:
      return "Info";
    case PluginReportLevel::Warning:
      return "Warning";
    case PluginReportLevel::Error:
      return "Error";
  }
  return "?";
}

struct PluginReport {
  PluginReportLevel level = PluginReportLevel::Info;
  std::vector<std::string> messages;

  // Records a failure: the level rises to Error, the text is appended.
  void add_error(std::string text) {
    level = PluginReportLevel::Error;
    messages.push_back(std::move(text));
  }
  void clear() {
    level = PluginReportLevel::Info;
    messages.clear();
  }

  bool operator==(const PluginReport&) const = default;
};

// How the node reads one plug-in. The views returned are valid until the plug-in changes
// (loads, starts, stops) or goes away.
class PluginStatus {
 public:
  virtual ~PluginStatus() = default;

  virtual std::string_view name() const = 0;
  virtual std::string_view id() const = 0;
  // Absent while not loaded.
  virtual std::optional<std::string_view> version() const = 0;
  virtual std::optional<std::string_view> long_version() const = 0;
  // "__not_loaded__" while not loaded; afterwards the library's path as text.
  virtual std::string_view path() const = 0;
  virtual PluginState state() const = 0;
  virtual PluginReport report() const = 0;

 protected:
  PluginStatus() = default;
  PluginStatus(const PluginStatus&) = default;
  PluginStatus& operator=(const PluginStatus&) = default;
};

// A snapshot of one plug-in's status.
struct PluginStatusRec {
  std::string name;
  std::string id;
  std::optional<std::string> version;
  std::optional<std::string> long_version;
  std::string path;
  PluginState state = PluginState::Declared;
  PluginReport report;

  // Reads name, id, version, long version, path, state and report, in that order.
  static PluginStatusRec from(const PluginStatus& status) {
    PluginStatusRec rec;
    rec.name = status.name();
    rec.id = status.id();
    if (auto v = status.version()) rec.version = std::string(*v);
    if (auto v = status.long_version()) rec.long_version = std::string(*v);
    rec.path = status.path();
    rec.state = status.state();
    rec.report = status.report();
    return rec;
  }

  // The same record named "{prefix}/{name}": how a sub-plug-in appears under its parent.
  PluginStatusRec prepend_name(std::string_view prefix) && {
    name = std::string(prefix) + "/" + name;
    return std::move(*this);
  }

  bool operator==(const PluginStatusRec&) const = default;
};

}  // namespace qurel::plugin
