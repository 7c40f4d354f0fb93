// Fuzz target for the keyframe parameter-set repair: the input's first byte splits it into a
// cache and a frame. Oracles besides the sanitizers: the frame keeps every original byte in
// order and grows by exactly what was inserted (no more than the cache), a call that inserted
// nothing leaves the frame as it was, and a second call on a repaired frame with a cache that
// holds both sets inserts nothing.
#include "fuzz_check.hpp"

#include <velko/track_manager/h264_parameter_sets.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

using qurel::fuzz::check;

// Whether `part` is a subsequence of `whole` (every byte, in order).
bool keeps_in_order(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole) {
  std::size_t i = 0;
  for (std::uint8_t b : whole) {
    if (i < part.size() && part[i] == b) ++i;
  }
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  const bool has_cache = (data[0] & 1) != 0;
  std::optional<std::vector<std::uint8_t>> cache;
  if (has_cache) cache.emplace(data + 1, data + 1 + split);
  const std::vector<std::uint8_t> original(data + 1 + split, data + size);
  std::vector<std::uint8_t> frame = original;
  const std::size_t cache_size = cache ? cache->size() : 0;
  const bool inserted = velko::track_manager::ensure_h264_keyframe_parameter_sets(frame, cache);
  if (!inserted) {
    check(frame == original, "nothing inserted: the frame is unchanged");
  } else {
    check(frame.size() > original.size() && frame.size() - original.size() <= cache_size, "grows by what was inserted");
    check(keeps_in_order(original, frame), "every original byte stays, in order");
    const std::vector<std::uint8_t> repaired = frame;
    std::optional<std::vector<std::uint8_t>> again = cache;
    // Only a cache with both sets can make a frame complete; then nothing more is missing.
    std::optional<std::vector<std::uint8_t>> probe;
    std::vector<std::uint8_t> cache_frame = *cache;
    velko::track_manager::ensure_h264_keyframe_parameter_sets(cache_frame, probe);
    if (probe) {
      check(!velko::track_manager::ensure_h264_keyframe_parameter_sets(frame, again), "a repaired frame needs nothing");
      check(frame == repaired, "and is left as it is");
    }
  }
  return 0;
}
