// Receiving a 64 KiB batch full of Frames (each 100 small Pushes, as network_bench.cpp's)
// with the lazy frame reader, from one received slice, against decoding the same number of
// those Pushes one by one from a frame's body: a message in a batch should cost what one
// message alone costs. Items per second = network messages per second.
#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/codec/transport_codec.hpp>

#include "support/ratio.hpp"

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

Push small_push() {
  Put put;
  put.payload = QBuf::copy_of(std::vector<std::uint8_t>(16, 0x5A));
  return Push{WireExpr(12, "/cam/raw", Mapping::Sender), QoSType(), std::nullopt, NodeIdType{}, std::move(put)};
}

Batch frames_batch() {
  const Push push = small_push();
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

void decode_batch_of_frames(benchmark::State& state) {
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
}

// As many single Pushes as the batch holds, each decoded alone from a frame body of 100.
void decode_pushes_alone(benchmark::State& state) {
  const std::int64_t messages = frames_batch().messages;
  auto body = BBuf::with_capacity(65535);
  const Push push = small_push();
  for (int i = 0; i < 100; ++i) (void)write_network_message(body, NetworkMessageRef(push, Reliability::Reliable));
  const QSlice received = QSlice::copy_of(body.bytes());
  for (auto _ : state) {
    std::int64_t n = 0;
    while (n < messages) {
      QSlice s = received;
      QSliceReader r(s);
      for (int i = 0; i < 100 && n < messages; ++i, ++n) {
        benchmark::DoNotOptimize(read_network_message(r, Reliability::Reliable));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * messages);
}

const bool registered = [] {
  qurel::bench::add("codec/batch of frames", decode_batch_of_frames);
  qurel::bench::add("codec/pushes alone", decode_pushes_alone);
  qurel::bench::compare("64 KiB batch of Frames / one Push at a time", "codec/batch of frames", "codec/pushes alone",
                        qurel::bench::Compare::Cost);
  return true;
}();

}  // namespace
