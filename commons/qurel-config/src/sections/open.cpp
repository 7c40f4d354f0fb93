#include <qurel/config/record.hpp>
#include <qurel/config/sections/open.hpp>

namespace qurel::config {

const RecordDesc<ReturnConditionsConf>& ReturnConditionsConf::record_desc() {
  static const RecordDesc<ReturnConditionsConf>& d = never_destroyed(
      std::move(RecordDesc<ReturnConditionsConf>("ReturnConditionsConf", Defaults::yes)
                    .field<&ReturnConditionsConf::connect_scouted, codec::Optional<codec::Bool>>("connect_scouted")
                    .field<&ReturnConditionsConf::declares, codec::Optional<codec::Bool>>("declares")));
  return d;
}

const RecordDesc<OpenConf>& OpenConf::record_desc() {
  static const RecordDesc<OpenConf>& d = never_destroyed(
      std::move(RecordDesc<OpenConf>("OpenConf", Defaults::yes)
                    .field<&OpenConf::return_conditions, codec::Record<ReturnConditionsConf>>("return_conditions")));
  return d;
}

}  // namespace qurel::config
