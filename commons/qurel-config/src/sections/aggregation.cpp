#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/aggregation.hpp>

namespace qurel::config {

const RecordDesc<AggregationConf>& AggregationConf::record_desc() {
  using R = AggregationConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("AggregationConf", Defaults::yes)
                          .field<&R::subscribers, codec::List<codec::ContextKeyExpr>>("subscribers")
                          .field<&R::publishers, codec::List<codec::ContextKeyExpr>>("publishers"));
  return d;
}

}  // namespace qurel::config
