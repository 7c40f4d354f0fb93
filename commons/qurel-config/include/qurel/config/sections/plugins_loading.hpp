// The "plugins_loading" section: whether plug-in libraries are loaded, and the directories
// searched for them, in order.
// Thread safety: plain values.
#pragma once

#include <qurel/config/record_fwd.hpp>
#include <qurel/util/lib_search_dirs.hpp>

namespace qurel::config {

struct PluginsLoading {
  bool enabled = false;
  util::LibSearchDirs search_dirs = util::LibSearchDirs::default_dirs();

  bool operator==(const PluginsLoading&) const = default;
  static const RecordDesc<PluginsLoading>& record_desc();
};

}  // namespace qurel::config
