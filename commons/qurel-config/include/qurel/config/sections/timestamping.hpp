// The "timestamping" section: whether a node keeps a hybrid logical clock (per node mode)
// and whether data stamped too far ahead of it are dropped. Both unset by default; their
// users apply their own values then.
// Thread safety: plain values.
#pragma once

#include <qurel/config/mode_dependent_value.hpp>
#include <qurel/config/record_fwd.hpp>

#include <optional>

namespace qurel::config {

struct TimestampingConf {
  std::optional<ModeDependentValue<bool>> enabled;
  std::optional<bool> drop_future_timestamp;

  bool operator==(const TimestampingConf&) const = default;
  static const RecordDesc<TimestampingConf>& record_desc();
};

}  // namespace qurel::config
