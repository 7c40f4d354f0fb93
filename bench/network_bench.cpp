// Network messages on the hot path: encoding a small Push (a declared scope, an 8-byte
// suffix, a 16-byte payload, default QoS) into a transmission batch; decoding 100 such Pushes
// written back to back, as a frame's body holds them, from one received slice (zero-copy) and
// from a batch in three slices; and a Request and its Response written and read back.
// Items per second = messages per second.
#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/network_codec.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using namespace qurel::protocol;
using namespace qurel::message;

constexpr int kPushesPerFrame = 100;

Push small_push() {
  Put put;
  put.payload = QBuf::copy_of(std::vector<std::uint8_t>(16, 0x5A));
  return Push{WireExpr(12, "/cam/raw", Mapping::Sender), QoSType(), std::nullopt, NodeIdType{}, std::move(put)};
}

void BM_EncodeSmallPushIntoBBuf(benchmark::State& state) {
  const Push push = small_push();
  auto batch = BBuf::with_capacity(65535);
  for (auto _ : state) {
    if (batch.remaining() < 64) batch.clear();
    benchmark::DoNotOptimize(write_network_message(batch, NetworkMessageRef(push, Reliability::Reliable)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSmallPushIntoBBuf);

std::vector<std::uint8_t> frame_body() {
  const Push push = small_push();
  auto batch = BBuf::with_capacity(65535);
  for (int i = 0; i < kPushesPerFrame; ++i) (void)write_network_message(batch, NetworkMessageRef(push, Reliability::Reliable));
  return {batch.bytes().begin(), batch.bytes().end()};
}

void BM_DecodeFrameOfPushesFromOneSlice(benchmark::State& state) {
  const QSlice received = QSlice::copy_of(frame_body());
  for (auto _ : state) {
    QSlice s = received;
    QSliceReader r(s);
    for (int i = 0; i < kPushesPerFrame; ++i) benchmark::DoNotOptimize(read_network_message(r, Reliability::Reliable));
  }
  state.SetItemsProcessed(state.iterations() * kPushesPerFrame);
}
BENCHMARK(BM_DecodeFrameOfPushesFromOneSlice);

void BM_DecodeFrameOfPushesFromThreeSlices(benchmark::State& state) {
  const auto bytes = frame_body();
  const std::span<const std::uint8_t> all(bytes);
  const std::size_t third = bytes.size() / 3;
  QBuf received;
  received.push(QSlice::copy_of(all.subspan(0, third)));
  received.push(QSlice::copy_of(all.subspan(third, third)));
  received.push(QSlice::copy_of(all.subspan(2 * third)));
  for (auto _ : state) {
    QBufReader r(received);
    for (int i = 0; i < kPushesPerFrame; ++i) benchmark::DoNotOptimize(read_network_message(r, Reliability::Reliable));
  }
  state.SetItemsProcessed(state.iterations() * kPushesPerFrame);
}
BENCHMARK(BM_DecodeFrameOfPushesFromThreeSlices);

void BM_RequestResponseRoundTrip(benchmark::State& state) {
  Request request;
  request.id = 4711;
  request.wire_expr = WireExpr(3, "/state", Mapping::Sender);
  request.ext_timeout = std::chrono::milliseconds(10'000);
  request.payload.parameters = "fields=pose";
  Response response;
  response.rid = 4711;
  response.wire_expr = WireExpr(0, "robot/1/state", Mapping::Receiver);
  Put put;
  put.payload = QBuf::copy_of(std::vector<std::uint8_t>(64, 0x11));
  response.payload = Reply{ConsolidationMode::Auto, {}, std::move(put)};
  auto batch = BBuf::with_capacity(65535);
  for (auto _ : state) {
    batch.clear();
    (void)write_network_message(batch, NetworkMessageRef(request, Reliability::Reliable));
    (void)write_network_message(batch, NetworkMessageRef(response, Reliability::Reliable));
    QSlice s = QSlice::copy_of(batch.bytes());
    QSliceReader r(s);
    benchmark::DoNotOptimize(read_network_message(r, Reliability::Reliable));
    benchmark::DoNotOptimize(read_network_message(r, Reliability::Reliable));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RequestResponseRoundTrip);

}  // namespace
