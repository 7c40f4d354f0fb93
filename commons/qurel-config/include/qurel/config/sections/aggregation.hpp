// The "aggregation" section: key expressions under which local subscribers and publishers
// are declared to the network together. Sessions copy both lists when they open.
// Thread safety: plain values.
#pragma once

#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/record.hpp>

#include <vector>

namespace qurel::config {

struct AggregationConf {
  std::vector<OwnedKeyExpr> subscribers;  // in the order given, repeats kept
  std::vector<OwnedKeyExpr> publishers;

  bool operator==(const AggregationConf&) const = default;
  static const RecordDesc<AggregationConf>& record_desc() {
    using R = AggregationConf;
    static const RecordDesc<R> d =
        RecordDesc<R>("AggregationConf", Defaults::yes)
            .field<&R::subscribers, codec::List<codec::ContextKeyExpr>>("subscribers")
            .field<&R::publishers, codec::List<codec::ContextKeyExpr>>("publishers");
    return d;
  }
};

}  // namespace qurel::config
