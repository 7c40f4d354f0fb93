// The "aggregation" section: key expressions under which local subscribers and publishers
// are declared to the network together. Sessions copy both lists when they open.
// Thread safety: plain values.
#pragma once

#include <qurel/config/record_fwd.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <vector>

namespace qurel::config {

struct AggregationConf {
  std::vector<OwnedKeyExpr> subscribers;  // in the order given, repeats kept
  std::vector<OwnedKeyExpr> publishers;

  bool operator==(const AggregationConf&) const = default;
  static const RecordDesc<AggregationConf>& record_desc();
};

}  // namespace qurel::config
