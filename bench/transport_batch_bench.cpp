// Batches on the hot path: filling a 64 KiB streamed batch with 64-byte Pushes (a Frame header,
// then messages appended to the open Frame) and finalizing it, with LZ4 off and on, payloads
// compressible and not; and turning a received batch into its payload (RBatch::initialize),
// plain and compressed. Bytes per second are batch bytes; items are messages (fill) or
// batches (initialize). "ratio" compares each with copying the same bytes once (memcpy), the
// least any of them must do, measured in the same run.
#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport_test/messages.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::transport;
using buffers::BBuf;
using message::NetworkMessage;
using message::NetworkMessageRef;
using protocol::Reliability;

constexpr std::uint16_t kMtu = 65535;

// 64 distinct 64-byte Pushes; compressible ones share their payload.
std::vector<NetworkMessage> pushes(bool compressible) {
  std::vector<NetworkMessage> out;
  for (std::uint32_t i = 0; i < 64; ++i) {
    out.push_back(compressible ? transport_test::push(64) : transport_test::push_with(transport_test::incompressible_bytes(64, i + 1)));
  }
  return out;
}

// Nanoseconds to copy `bytes` bytes once into another buffer (averaged). Both ends live in one
// allocation, the destination half a page past the source modulo a page: two equal vectors made
// one after the other put it 16 bytes past, where a large memcpy on some x86 cores (AMD Zen
// here) runs about 15 times slower, and a baseline that slow flatters every ratio.
double memcpy_ns(std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  std::vector<std::uint8_t> both(2 * bytes + 3 * kPage, 1);
  std::uint8_t* const from = both.data() + (kPage - reinterpret_cast<std::uintptr_t>(both.data()) % kPage);
  std::uint8_t* const to = from + (bytes + kPage - 1) / kPage * kPage + kPage / 2;
  constexpr int kReps = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReps; ++i) {
    std::memcpy(to, from, bytes);
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kReps;
}

void report(benchmark::State& state, std::int64_t bytes, std::int64_t items, double baseline_ns,
            std::chrono::steady_clock::duration spent) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * items);
  const double per_iteration = std::chrono::duration<double, std::nano>(spent).count() /
                               static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["ns_per_item"] = per_iteration / static_cast<double>(std::max<std::int64_t>(items, 1));
  state.counters["memcpy_ns"] = baseline_ns;
  state.counters["ratio"] = per_iteration / baseline_ns;
}

// Fills one batch and finalizes it; returns the messages written.
std::int64_t fill(WBatch& batch, const std::vector<NetworkMessage>& msgs, BBuf& support) {
  batch.clear();
  std::int64_t n = 0;
  if (batch.encode(NetworkMessageRef(msgs[0]), message::FrameHeader{Reliability::Reliable, 1, protocol::Priority::Data}) !=
      BatchEncode::Ok) {
    return 0;
  }
  for (n = 1;; ++n) {
    if (batch.encode(NetworkMessageRef(msgs[static_cast<std::size_t>(n) % msgs.size()])) != BatchEncode::Ok) break;
  }
  benchmark::DoNotOptimize(batch.finalize(&support));
  return n;
}

// Args: compression (0/1), compressible payloads (0/1).
void BM_FillAndFinalize64KiB(benchmark::State& state) {
  const BatchConfig config{.mtu = kMtu, .is_streamed = true, .is_compression = state.range(0) != 0};
  const auto msgs = pushes(state.range(1) != 0);
  WBatch batch = WBatch::create(config);
  BBuf support = BBuf::with_capacity(support_buffer_capacity(kMtu));
  const std::int64_t per_batch = fill(batch, msgs, support);
  const auto bytes = static_cast<std::int64_t>(batch.bytes().size());
  const double baseline = memcpy_ns(static_cast<std::size_t>(bytes));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fill(batch, msgs, support));
  }
  report(state, bytes, per_batch, baseline, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_FillAndFinalize64KiB)
    ->ArgNames({"lz4", "compressible"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0});

// Arg: compressed (0/1). The received batch is a full 64 KiB batch of compressible Pushes.
void BM_RBatchInitialize(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const BatchConfig config{.mtu = kMtu, .is_streamed = true, .is_compression = compressed};
  const auto msgs = pushes(true);
  WBatch batch = WBatch::create(config);
  BBuf support = BBuf::with_capacity(support_buffer_capacity(kMtu));
  (void)fill(batch, msgs, support);
  const bool from_support = compressed && batch.finalize(&support).value_or(Finalize::Batch) == Finalize::Buffer;
  const auto wire = from_support ? support.bytes() : batch.bytes();
  const buffers::QSlice received = buffers::QSlice::copy_of(wire);
  RxBufferPool pool(1, kMtu);
  const RxBufferFactory factory = pool.factory();
  // What the receiver gets out: the plain payload.
  const double baseline = memcpy_ns(batch.bytes().size());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    RBatch r(config, received);
    if (!r.initialize(factory)) {
      state.SkipWithError("initialize failed");
      break;
    }
    benchmark::DoNotOptimize(r.payload().len());
  }
  report(state, static_cast<std::int64_t>(batch.bytes().size()), 1, baseline, std::chrono::steady_clock::now() - start);
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_RBatchInitialize)->ArgName("lz4")->Arg(0)->Arg(1);

}  // namespace
