// The keyframe parameter-set repair on a 200 KB H.264 keyframe, against a plain copy of the same
// 200 KB in the same run: a keyframe that carries both sets (the cache refresh: two scans and the
// sets copied out) and one that lacks its PPS (two scans and one insertion, which moves the tail
// once). The refresh leaves the frame as it is, so it runs on one frame; the insertion changes
// it, so each of its iterations first restores the frame with a copy, which its figure includes.
// Allocations per call are reported.
#include <velko/track_manager/h264_parameter_sets.hpp>

#include <qurel/test_support/allocation_counter.hpp>

#include "support/ratio.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kFrameBytes = 200 * 1024;

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB};

// A slice body of random bytes without start codes (emulation prevention keeps them out).
Bytes slice(std::size_t n) {
  std::mt19937 rng(7);
  Bytes out = {0, 0, 0, 1, 0x65};
  while (out.size() < n) {
    const auto b = static_cast<std::uint8_t>(rng());
    if (b == 0 && out.size() >= 2 && out[out.size() - 1] == 0 && out[out.size() - 2] == 0) continue;
    out.push_back(b);
  }
  return out;
}

Bytes frame(bool with_pps) {
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  Bytes f;
  f.reserve(kFrameBytes);
  for (const Bytes* part : {&aud, &kSps, with_pps ? &kPps : nullptr}) {
    if (part != nullptr) std::copy(part->begin(), part->end(), std::back_inserter(f));
  }
  const Bytes body = slice(kFrameBytes - f.size());
  std::copy(body.begin(), body.end(), std::back_inserter(f));
  return f;
}

void repair(benchmark::State& state, bool with_pps) {
  const Bytes source = frame(with_pps);
  std::optional<Bytes> cache = Bytes(kSps);
  cache->insert(cache->end(), kPps.begin(), kPps.end());
  Bytes work;
  work.reserve(source.size() + 64);
  std::size_t allocations = 0;
  work.assign(source.begin(), source.end());
  for (auto _ : state) {
    if (!with_pps) work.assign(source.begin(), source.end());
    const std::size_t before = qurel::test_support::allocation_count();
    benchmark::DoNotOptimize(velko::track_manager::ensure_h264_keyframe_parameter_sets(work, cache));
    allocations += qurel::test_support::allocation_count() - before;
    benchmark::ClobberMemory();
  }
  state.counters["allocs/call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void copy(benchmark::State& state) {
  const Bytes source = frame(true);
  Bytes out(source.size());
  for (auto _ : state) {
    std::memcpy(out.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("repair/keyframe with both sets (cache refresh)", [](benchmark::State& s) { repair(s, true); });
  add("repair/keyframe without its PPS (one insertion)", [](benchmark::State& s) { repair(s, false); });
  add("memcpy/200 KB", copy);
  compare("refresh / copy", "repair/keyframe with both sets (cache refresh)", "memcpy/200 KB", Compare::Cost);
  compare("insertion / copy", "repair/keyframe without its PPS (one insertion)", "memcpy/200 KB", Compare::Cost);
  return true;
}();

}  // namespace
