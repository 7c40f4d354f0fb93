#include <qurel/config/record.hpp>
#include <qurel/config/sections/adminspace.hpp>

namespace qurel::config {

const RecordDesc<PermissionsConf>& PermissionsConf::record_desc() {
  using R = PermissionsConf;
  static const RecordDesc<R>& d = never_destroyed(RecordDesc<R>("PermissionsConf", Defaults::yes)
                                                      .field<&R::read, codec::Bool>("read")
                                                      .field<&R::write, codec::Bool>("write"));
  return d;
}

const RecordDesc<AdminSpaceConf>& AdminSpaceConf::record_desc() {
  using R = AdminSpaceConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("AdminSpaceConf", Defaults::yes)
                          .field<&R::enabled, codec::Bool>("enabled")
                          .field<&R::permissions, codec::Record<PermissionsConf>>("permissions"));
  return d;
}

}  // namespace qurel::config
