// Counter arithmetic that stops at the type's maximum instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace velko::network {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace velko::network
