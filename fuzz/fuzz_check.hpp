// The oracle of a fuzz target: a property that does not hold aborts with its description,
// which libFuzzer (or the seed replay) reports as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qurel::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace qurel::fuzz
