// Receiving a 64 KiB batch full of Frames (each 100 small Pushes, as network_bench.cpp's)
// with the lazy frame reader, from one received slice. Items per second = network messages
// per second; bytes per second = batch bytes.
#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/codec/transport_codec.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using namespace qurel::protocol;
using namespace qurel::message;

struct Batch {
  std::vector<std::uint8_t> bytes;
  std::int64_t messages = 0;
};

Batch frames_batch() {
  Put put;
  put.payload = QBuf::copy_of(std::vector<std::uint8_t>(16, 0x5A));
  const Push push{WireExpr(12, "/cam/raw", Mapping::Sender), QoSType(), std::nullopt, NodeIdType{}, std::move(put)};
  auto batch = BBuf::with_capacity(65535);
  Batch out;
  for (std::uint32_t sn = 0;; ++sn) {
    if (!write_frame_header(batch, FrameHeader{Reliability::Reliable, sn, Priority::Data})) break;
    int n = 0;
    for (; n < 100 && write_network_message(batch, NetworkMessageRef(push, Reliability::Reliable)); ++n) {
    }
    out.messages += n;
    if (n < 100) break;
  }
  out.bytes.assign(batch.bytes().begin(), batch.bytes().end());
  return out;
}

void BM_DecodeBatchOfFrames(benchmark::State& state) {
  const Batch batch = frames_batch();
  const QSlice received = QSlice::copy_of(batch.bytes);
  for (auto _ : state) {
    QSlice s = received;
    QSliceReader r(s);
    std::int64_t n = 0;
    while (auto frame = FrameReader::open(r)) {
      while (auto m = frame->next()) {
        benchmark::DoNotOptimize(*m);
        ++n;
      }
    }
    if (n != batch.messages || r.remaining() != 0) state.SkipWithError("the batch did not decode whole");
  }
  state.SetItemsProcessed(state.iterations() * batch.messages);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batch.bytes.size()));
}
BENCHMARK(BM_DecodeBatchOfFrames);

}  // namespace
