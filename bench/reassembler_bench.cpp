// The chunk reassembler on 1 MiB keyframes cut into 1,040-byte chunks (1,009 chunk messages),
// fed in order, and with seeded 5 % reordering and 1 % duplicates, against the least any
// reassembler does: the same payloads copied once, in arrival order, into a preallocated
// frame buffer at their offsets. Items are chunks; bytes are payload bytes. Beside both, the
// allocations per chunk in the steady state (the reassembler's buffers are reused; the joined
// frame it hands out is one allocation per frame).
#include <qurel/test_support/allocation_counter.hpp>
#include <velko/media_wire/big_endian.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/transport_core/chunk_reassembler.hpp>

#include "support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace velko::transport_core;
using velko::media_wire::ChunkHeader;
using velko::media_wire::MessageKind;

constexpr std::size_t frame_size = 1 << 20;
constexpr std::size_t chunk_size = 1040;
constexpr std::size_t chunk_count = (frame_size + chunk_size - 1) / chunk_size;

struct Keyframe {
  std::vector<std::vector<std::byte>> messages;  // one chunk message per index
  std::vector<std::size_t> arrival;              // indices in arrival order
};

Keyframe make_keyframe(bool shuffled) {
  Keyframe k;
  std::mt19937_64 rng(17);
  for (std::size_t i = 0; i < chunk_count; ++i) {
    const std::size_t payload = std::min(chunk_size, frame_size - i * chunk_size);
    std::vector<std::byte> m(ChunkHeader::size + payload);
    ChunkHeader{.chunk_index = static_cast<std::uint16_t>(i), .chunk_count = static_cast<std::uint16_t>(chunk_count),
                .flags = 0x01}
        .write(m, MessageKind::VideoChunk);
    for (std::size_t b = ChunkHeader::size; b < m.size(); ++b) m[b] = static_cast<std::byte>(rng());
    k.messages.push_back(std::move(m));
    k.arrival.push_back(i);
  }
  if (shuffled) {
    for (std::size_t i = 0; i + 1 < k.arrival.size(); ++i) {
      if (rng() % 100 < 5) std::swap(k.arrival[i], k.arrival[std::min(k.arrival.size() - 1, i + 1 + rng() % 8)]);
    }
    // A duplicate goes in after its original, a few chunks later.
    std::vector<std::size_t> with_copies;
    for (std::size_t i = 0; i < k.arrival.size(); ++i) {
      with_copies.push_back(k.arrival[i]);
      if (rng() % 100 == 0 && i >= 3) with_copies.push_back(k.arrival[i - 3]);
    }
    k.arrival = std::move(with_copies);
  }
  return k;
}

void reassemble(benchmark::State& state, bool shuffled) {
  Keyframe k = make_keyframe(shuffled);
  auto r = ChunkReassembler::create({});
  std::uint64_t frame = 0, packet = 0, now = 0;
  const auto feed_frame = [&] {
    // Fresh sequences for every frame, so the filter never takes one for an old copy.
    for (std::size_t i = 0; i < k.messages.size(); ++i) {
      velko::media_wire::write_be(std::span(k.messages[i]).subspan(4), packet + i);
      velko::media_wire::write_be(std::span(k.messages[i]).subspan(12), frame);
    }
    std::size_t completed = 0;
    for (std::size_t i : k.arrival) {
      auto result = r.ingest_packet(k.messages[i], MessageKind::VideoChunk, now, ChunkOrigin::Network);
      if (auto* done = std::get_if<ChunkReassembler::Complete>(&result)) {
        benchmark::DoNotOptimize(done->bytes.data());
        ++completed;
      }
    }
    packet += chunk_count;
    ++frame;
    ++now;
    return completed;
  };
  feed_frame();  // warm the buffers
  std::size_t allocations = 0, completed = 0;
  for (auto _ : state) {
    const std::size_t before = qurel::test_support::allocation_count();
    completed += feed_frame();
    allocations += qurel::test_support::allocation_count() - before;
  }
  if (completed != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a frame did not complete");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k.arrival.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
  state.counters["allocations/chunk"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * k.arrival.size());
}

void plain_copy(benchmark::State& state) {
  Keyframe k = make_keyframe(false);
  std::vector<std::byte> frame(frame_size);
  for (auto _ : state) {
    for (std::size_t i : k.arrival) {
      const auto& m = k.messages[i];
      std::memcpy(frame.data() + i * chunk_size, m.data() + ChunkHeader::size, m.size() - ChunkHeader::size);
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * k.arrival.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_size));
}

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("reassemble/1MiB keyframe in order", [](benchmark::State& s) { reassemble(s, false); });
  add("reassemble/1MiB keyframe 5% reordered 1% duplicated", [](benchmark::State& s) { reassemble(s, true); });
  add("copy/1MiB payloads into a frame buffer", plain_copy);
  compare("reassemble in order / plain copy", "reassemble/1MiB keyframe in order", "copy/1MiB payloads into a frame buffer",
          Compare::Cost);
  compare("reassemble reordered / plain copy", "reassemble/1MiB keyframe 5% reordered 1% duplicated",
          "copy/1MiB payloads into a frame buffer", Compare::Cost);
  return true;
}();

}  // namespace
