#include <qurel/config/mode_dependent.hpp>
#include <qurel/config/record.hpp>
#include <qurel/config/sections/timestamping.hpp>

namespace qurel::config {

const RecordDesc<TimestampingConf>& TimestampingConf::record_desc() {
  using R = TimestampingConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("TimestampingConf", Defaults::yes)
                          .field<&R::enabled, codec::Optional<codec::ModeDependentBool>>("enabled")
                          .field<&R::drop_future_timestamp, codec::Optional<codec::Bool>>("drop_future_timestamp"));
  return d;
}

}  // namespace qurel::config
