// LibLoader: where plug-in libraries are looked for, as the configuration yields it
// (Config::libloader). It owns a copy of the search directories; the plug-in loader resolves
// and opens libraries through it.
// Thread safety: a plain value.
#pragma once

#include <qurel/config/lib_search_dirs.hpp>

#include <utility>

namespace qurel::config {

class LibLoader {
 public:
  explicit LibLoader(LibSearchDirs search_dirs) : search_dirs_(std::move(search_dirs)) {}

  // The directories searched, in order, as configured.
  const LibSearchDirs& search_dirs() const { return search_dirs_; }

 private:
  LibSearchDirs search_dirs_;
};

}  // namespace qurel::config
