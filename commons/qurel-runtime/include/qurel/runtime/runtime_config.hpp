// RuntimeConfig: the sizes of the runtime pools, read once from the environment variable
// QUREL_RUNTIME when the first pool is built. The value is an object of pool names ("app",
// "acc", "tx", "rx", "net") to objects of the fields `threads` (workers) and
// `blocking_threads` (the most threads of the pool's blocking-task pool), in parentheses or
// braces, keys bare or quoted, a trailing comma allowed:
//   (net: (threads: 2), app: (blocking_threads: 50))      {"rx": {"threads": 4}}
// Missing pools and fields keep their defaults: app 2 workers, acc 2, tx 1, rx 2, net 2; 50
// blocking threads for each pool. A value that does not parse, names an unknown pool or field
// or gives a count outside 1..1024 is logged at error level and the defaults are used.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/runtime/q_runtime.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qurel::runtime {

struct PoolConfig {
  std::size_t threads;
  std::size_t blocking_threads;
  friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
};

struct RuntimeConfig {
  std::array<PoolConfig, kAllPools.size()> pools;

  static RuntimeConfig defaults();
  PoolConfig& operator[](QRuntime pool) { return pools[static_cast<std::size_t>(pool)]; }
  const PoolConfig& operator[](QRuntime pool) const { return pools[static_cast<std::size_t>(pool)]; }
  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// Parses a QUREL_RUNTIME value over the defaults. Errors name the offending position and
// token, e.g. "unknown pool `web` at offset 1".
QResult<RuntimeConfig> parse_runtime_config(std::string_view text);

// The configuration of an optional QUREL_RUNTIME value: the defaults when it is absent; the
// defaults and an error log line when it is invalid.
RuntimeConfig runtime_config_from(std::optional<std::string_view> value);

// The configuration this process's QUREL_RUNTIME gives (runtime_config_from): what the pools
// are built with.
RuntimeConfig runtime_config_from_environment();

}  // namespace qurel::runtime
