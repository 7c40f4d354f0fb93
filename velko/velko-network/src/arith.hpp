// Small arithmetic the modules share: counters that stop at their maximum instead of wrapping,
// f32 values of doubles beyond the f32 range, and ages on the monotonic clock that are never
// negative.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace velko::network {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// `d` as an f32: beyond the f32 range an infinity of its sign (converting it would be undefined
// behaviour); NaN stays NaN.
inline float f32_saturating(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (d > kMax) return std::numeric_limits<float>::infinity();
  if (d < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The time from `from` to `to`; a `to` before `from` counts as no time.
inline std::chrono::nanoseconds elapsed(std::chrono::steady_clock::time_point from,
                                        std::chrono::steady_clock::time_point to) {
  return to > from ? to - from : std::chrono::nanoseconds::zero();
}

// The truncated seconds of an age.
inline std::int64_t whole_secs(std::chrono::nanoseconds age) {
  return std::chrono::duration_cast<std::chrono::seconds>(age).count();
}

}  // namespace velko::network
