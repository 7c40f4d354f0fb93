// The codec's primitives on the hot path: varint encoding into a batch and decoding from a
// received slice (one byte, a typical sequence number, the 9-byte maximum), decoding across a
// slice boundary, and taking a payload (64 bytes, 4 KiB) out of a received batch as a
// sub-slice (what the decoder does) against copying it into a vector.
#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/qurel080.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace qurel::buffers;
using qurel::codec::Qurel080;

constexpr int kPerBatch = 1000;

void BM_VarintEncodeIntoBBuf(benchmark::State& state) {
  const auto value = static_cast<std::uint64_t>(state.range(0));
  auto batch = BBuf::with_capacity(kPerBatch * 9);
  for (auto _ : state) {
    batch.clear();
    for (int i = 0; i < kPerBatch; ++i) benchmark::DoNotOptimize(Qurel080::write_varint(batch, value));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
}
BENCHMARK(BM_VarintEncodeIntoBBuf)->Arg(5)->Arg(1 << 20)->Arg(-1);

std::vector<std::uint8_t> varints(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  for (int i = 0; i < kPerBatch; ++i) (void)Qurel080::write_varint(w, value);
  return out;
}

void BM_VarintDecodeFromSlice(benchmark::State& state) {
  const auto batch = QSlice::from_vec(varints(static_cast<std::uint64_t>(state.range(0))));
  for (auto _ : state) {
    QSlice slice = batch;
    QSliceReader r(slice);
    for (int i = 0; i < kPerBatch; ++i) benchmark::DoNotOptimize(Qurel080::read_varint(r));
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
}
BENCHMARK(BM_VarintDecodeFromSlice)->Arg(5)->Arg(1 << 20)->Arg(-1);

// The same varints split into slices of 7 bytes, so that most of them straddle a boundary
// (the reassembled-fragment case).
void BM_VarintDecodeAcrossSlices(benchmark::State& state) {
  const auto bytes = varints(static_cast<std::uint64_t>(state.range(0)));
  QBuf buf;
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    buf.push(QSlice::copy_of(std::span(bytes).subspan(at, std::min<std::size_t>(7, bytes.size() - at))));
  }
  for (auto _ : state) {
    QBufReader r(buf);
    for (int i = 0; i < kPerBatch; ++i) benchmark::DoNotOptimize(Qurel080::read_varint(r));
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
}
BENCHMARK(BM_VarintDecodeAcrossSlices)->Arg(1 << 20)->Arg(-1);

// A batch of length-prefixed payloads of `size` bytes.
QSlice payload_batch(std::size_t size) {
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  std::vector<std::uint8_t> payload(size, 0x5A);
  for (int i = 0; i < kPerBatch; ++i) (void)Qurel080::write_bytes(w, payload);
  return QSlice::from_vec(std::move(out));
}

void BM_PayloadAsSubSlice(benchmark::State& state) {
  const auto batch = payload_batch(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    QSlice slice = batch;
    QSliceReader r(slice);
    for (int i = 0; i < kPerBatch; ++i) benchmark::DoNotOptimize(Qurel080::read_bytes_slice(r));
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
}
BENCHMARK(BM_PayloadAsSubSlice)->Arg(64)->Arg(4096);

void BM_PayloadAsCopy(benchmark::State& state) {
  const auto batch = payload_batch(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    QSlice slice = batch;
    QSliceReader r(slice);
    for (int i = 0; i < kPerBatch; ++i) benchmark::DoNotOptimize(Qurel080::read_bytes_vec(r));
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
}
BENCHMARK(BM_PayloadAsCopy)->Arg(64)->Arg(4096);

}  // namespace
