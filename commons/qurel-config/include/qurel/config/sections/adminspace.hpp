// The "adminspace" section: whether the node runs its admin space, and whether that may be
// read (queries) and written (puts). Its booleans are never optional: null is refused.
// Thread safety: plain values.
#pragma once

#include <qurel/config/record.hpp>

namespace qurel::config {

struct PermissionsConf {
  bool read = true;
  bool write = false;

  bool operator==(const PermissionsConf&) const = default;
  static const RecordDesc<PermissionsConf>& record_desc() {
    using R = PermissionsConf;
    static const RecordDesc<R> d = RecordDesc<R>("PermissionsConf", Defaults::yes)
                                       .field<&R::read, codec::Bool>("read")
                                       .field<&R::write, codec::Bool>("write");
    return d;
  }
};

struct AdminSpaceConf {
  bool enabled = false;
  PermissionsConf permissions = {};

  bool operator==(const AdminSpaceConf&) const = default;
  static const RecordDesc<AdminSpaceConf>& record_desc() {
    using R = AdminSpaceConf;
    static const RecordDesc<R> d = RecordDesc<R>("AdminSpaceConf", Defaults::yes)
                                       .field<&R::enabled, codec::Bool>("enabled")
                                       .field<&R::permissions, codec::Record<PermissionsConf>>("permissions");
    return d;
  }
};

}  // namespace qurel::config
