// require(): what a benchmark does when a step it cannot go on without fails.
#pragma once

#include <stdexcept>

namespace qurel::bench {

// Throws std::runtime_error(`what`) unless `ok`.
inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace qurel::bench
