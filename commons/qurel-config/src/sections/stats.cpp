#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/stats.hpp>

namespace qurel::config {

const RecordDesc<StatsFilterConfig>& StatsFilterConfig::record_desc() {
  using R = StatsFilterConfig;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("StatsFilterConfig", Defaults::no, UnknownKeys::skip)
                          .field<&R::key, codec::ContextKeyExpr>("key", {.required = true}));
  return d;
}

const RecordDesc<StatsConfig>& StatsConfig::record_desc() {
  using R = StatsConfig;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("StatsConfig", Defaults::yes)
                          .field<&R::filters, codec::List<codec::Record<StatsFilterConfig>>>("filters"));
  return d;
}

}  // namespace qurel::config
