// ConfigValidator: how a running component (the admin space, on behalf of the loaded
// plug-ins) accepts, rewrites or refuses a change of one plug-in's configuration before
// the tree stores it. NoopConfigValidator accepts everything and rewrites nothing.
// Thread safety: check_config may be called from any thread that changes the tree; an
// implementation synchronises its own state.
#pragma once

#include <qurel/result/result.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace qurel::config {

class ConfigValidator {
 public:
  virtual ~ConfigValidator() = default;

  // `plugin`: the plug-in's name; `path`: where the change happens inside its configuration
  // (may be empty); `current` and `proposed`: both JSON objects. Returns a refusal (its
  // message becomes the failure text), or success with an object to store instead of
  // `proposed` (nothing: store `proposed`).
  virtual QResult<std::optional<nlohmann::json>> check_config(std::string_view plugin, std::string_view path,
                                                              const nlohmann::json& current,
                                                              const nlohmann::json& proposed) = 0;
};

class NoopConfigValidator final : public ConfigValidator {
 public:
  QResult<std::optional<nlohmann::json>> check_config(std::string_view, std::string_view, const nlohmann::json&,
                                                      const nlohmann::json&) override {
    return std::optional<nlohmann::json>{};
  }
};

}  // namespace qurel::config
