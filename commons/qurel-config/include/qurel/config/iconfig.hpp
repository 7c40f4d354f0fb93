// IConfig: the interface of the object that holds a shared, live configuration (the runtime's
// Notifier<ExpandedConfig>), and GenericConfig, a shared handle to it. Kept apart from the
// typed access of generic_config.hpp so that holders of a handle need none of the readers.
// Thread safety: the object behind the handle serialises its operations.
#pragma once

#include <qurel/result/result.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qurel::config {

class IConfig {
 public:
  virtual ~IConfig() = default;

  // The JSON text of the value at the slash-separated `path`.
  virtual QResult<std::string> get(std::string_view path) const = 0;
  virtual std::uint64_t queries_default_timeout_ms() const = 0;
  // Parses `value` as JSON5 and inserts it at `path`.
  virtual QResult<void> insert_json5(std::string_view path, std::string_view value) = 0;
  // The whole configuration as JSON text.
  virtual QResult<std::string> to_json() const = 0;
};

using GenericConfig = std::shared_ptr<IConfig>;

}  // namespace qurel::config
