// The "connect" and "listen" sections: the endpoints a node connects to or listens on, the
// overall time limit, whether a failure stops the start, and the retry schedule, each
// given once or per node mode. Both have the same keys and one path access; they differ
// in their defaults: connect starts empty, listen with an endpoint for routers and peers.
// Thread safety: plain values.
#pragma once

#include <qurel/config/connection_retry.hpp>
#include <qurel/config/mode_dependent_value.hpp>
#include <qurel/config/record_fwd.hpp>

#include <cstdint>
#include <optional>

namespace qurel::config {

struct EndpointsSection {
  std::optional<ModeDependentValue<std::int64_t>> timeout_ms;
  ModeDependentValue<EndPoints> endpoints{Unique<EndPoints>{}};
  std::optional<ModeDependentValue<bool>> exit_on_failure;
  std::optional<ConnectionRetryModeDependentConf> retry;

  bool operator==(const EndpointsSection&) const = default;
};

struct ConnectConfig : EndpointsSection {
  static const RecordDesc<ConnectConfig>& record_desc();
};

struct ListenConfig : EndpointsSection {
  // Router ["tcp/[::]:7447"], peer ["tcp/[::]:0"], no client entry; the rest unset.
  ListenConfig();

  static const RecordDesc<ListenConfig>& record_desc();
};

}  // namespace qurel::config
