// The statistics section (stats): a list of filters, each naming one key expression.
// Path access reaches only the whole list (stats/filters). The filter record skips keys
// it does not know. Thread safety: plain values.
#pragma once

#include <qurel/config/record_fwd.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <vector>

namespace qurel::config {

struct StatsFilterConfig {
  // Required when read; the placeholder only makes the record default-constructible.
  OwnedKeyExpr key = OwnedKeyExpr::from_boxed_str_unchecked("**");

  bool operator==(const StatsFilterConfig&) const = default;
  static const RecordDesc<StatsFilterConfig>& record_desc();
};

struct StatsConfig {
  std::vector<StatsFilterConfig> filters = {};

  bool operator==(const StatsConfig&) const = default;
  static const RecordDesc<StatsConfig>& record_desc();
};

}  // namespace qurel::config
