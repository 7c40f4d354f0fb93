// PluginsConfig: the "plugins" section of the configuration tree. One free JSON value (by
// convention an object: plug-in name -> that plug-in's object) and a weak link to the
// ConfigValidator that guards changes below a plug-in. Also the helpers of that section:
// sift_privates (hides "private" members), PartialMerge (writes a value at a path inside a
// JSON value) and the load requests the plug-in loader consumes.
// Thread safety: plain values; the tree's holder serialises access.
#pragma once

#include <qurel/config/config_validator.hpp>
#include <qurel/config/json5.hpp>
#include <qurel/config/path_errors.hpp>
#include <qurel/result/result.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::config {

// Removes every object member named exactly "private", at any depth, in place.
void sift_privates(nlohmann::json& value);

struct PartialMerge {
  // Places `value` at the "/"-separated `path` inside `root` and returns the result: empty
  // segments are skipped; null becomes an array (segment "0" or "+") or an object; "+"
  // appends to an array; an object member is created when absent. Error: String("{path}
  // not found") when a segment meets a scalar, or an array index that is not a decimal below
  // its length. `root` is taken by value: a failure leaves the caller's value alone.
  static std::expected<nlohmann::json, InsertionError> merge(nlohmann::json root, std::string_view path,
                                                             nlohmann::json value);
};

// What the plug-in loader needs of one plug-in entry.
struct PluginLoadRequest {
  std::string id;  // the entry's key
  std::string name;
  std::optional<std::vector<std::string>> paths;
  bool required = false;
  bool operator==(const PluginLoadRequest&) const = default;
};

class PluginsConfig {
 public:
  PluginsConfig() = default;
  explicit PluginsConfig(nlohmann::json values) : values_(std::move(values)) {}

  const nlohmann::json& values() const { return values_; }
  // The section's value with every "private" member removed: what export and display show.
  nlohmann::json sifted() const;

  // The validator stays owned by whoever installs it; it is consulted while it lives.
  void set_validator(std::weak_ptr<ConfigValidator> validator) { validator_ = std::move(validator); }
  // The installed validator while it lives; nullptr otherwise (no check: the no-op one).
  std::shared_ptr<ConfigValidator> validator() const { return validator_.lock(); }

  // One result per entry, in sorted key order. Errors: "Plugin configurations must be
  // objects"; the invalid "__required__" and "__path__" messages naming the entry; "The
  // plugins configuration must be a JSON object" (one result) when the section is no object.
  std::vector<QResult<PluginLoadRequest>> load_requests() const;

  // Removes the plug-in entry `key`, or with "NAME/PATH" the member or array element at PATH
  // inside entry NAME (checked by the live validator, if any). Errors: "No plugin {} to
  // edit", "{} has no {} property", "{} cannot be indexed at {}", "{} cannot be indexed",
  // the index parse errors, "Attempt to provide non-object value as configuration for plugin
  // `{}`", or the validator's refusal. On error nothing changes.
  QResult<void> remove(std::string_view key);

  // Path insertion below "plugins/": `rest` is "NAME" or "NAME/PATH". Errors: Json5Err for a
  // value that does not convert; String("{PATH} not found"); String("Attempt to provide
  // non-object value as configuration for plugin `{}`") or the validator's refusal while a
  // validator lives; String("The plugins configuration must be a JSON object") when the
  // section is no object. On error nothing changes.
  std::expected<void, InsertionError> insert(std::string_view rest, const J5Value& value);

  // Path read below "plugins/": the value exactly as stored, private members included.
  // NoMatchingKey for anything that does not select a value.
  std::expected<std::string, GetError> get_json(std::string_view rest) const;

  // Compares the values only.
  friend bool operator==(const PluginsConfig& a, const PluginsConfig& b) { return a.values_ == b.values_; }

 private:
  nlohmann::json values_ = nlohmann::json::object();
  std::weak_ptr<ConfigValidator> validator_;
};

namespace detail {
// An array index written the way plug-in paths write one: decimal digits, optionally after
// one "+". Errors: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
std::expected<std::size_t, std::string_view> parse_index(std::string_view text);
}  // namespace detail

}  // namespace qurel::config
