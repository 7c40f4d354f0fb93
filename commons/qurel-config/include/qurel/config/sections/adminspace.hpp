// The "adminspace" section: whether the node runs its admin space, and whether that may be
// read (queries) and written (puts). Its booleans are never optional: null is refused.
// Thread safety: plain values.
#pragma once

#include <qurel/config/record_fwd.hpp>

namespace qurel::config {

struct PermissionsConf {
  bool read = true;
  bool write = false;

  bool operator==(const PermissionsConf&) const = default;
  static const RecordDesc<PermissionsConf>& record_desc();
};

struct AdminSpaceConf {
  bool enabled = false;
  PermissionsConf permissions = {};

  bool operator==(const AdminSpaceConf&) const = default;
  static const RecordDesc<AdminSpaceConf>& record_desc();
};

}  // namespace qurel::config
