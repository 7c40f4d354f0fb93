// The "plugins_loading" section: whether plug-in libraries are loaded, and the directories
// searched for them, in order.
// Thread safety: plain values.
#pragma once

#include <qurel/config/lib_search_dirs.hpp>
#include <qurel/config/record_fwd.hpp>

namespace qurel::config {

struct PluginsLoading {
  bool enabled = false;
  LibSearchDirs search_dirs = LibSearchDirs::default_dirs();

  bool operator==(const PluginsLoading&) const = default;
  static const RecordDesc<PluginsLoading>& record_desc();
};

}  // namespace qurel::config
