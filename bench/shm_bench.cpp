// Shared-memory payloads against bytes, over a 4 MiB pool:
//  BM_ShmVsBytes/size        one payload: allocate a buffer, write the message with the
//                            reference into a batch, decode it, read the reference back
//                            (read_shmbuf, a second mapping in this process), release both
//                            handles; next to the same payload written and decoded as bytes
//                            through the network codec. Counters: ns per payload each way and
//                            their ratio (shm / bytes).
//  BM_ShmVsBytesBurst/size   the same with 64 payloads at a time (64 buffers held at once, one
//                            batch), per payload. 1 MiB is left out: 64 of them exceed the pool.
//  BM_MapToPartnerUnchanged  map_qmsg_to_partner on a message whose slices stay as they are:
//                            ns and heap allocations per call.
#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/shm/shm_provider.hpp>
#include <qurel/shm/shm_reader.hpp>
#include <qurel/test_support/allocation_counter.hpp>
#include <qurel/transport/internal/shm/lazy_shm_provider.hpp>
#include <qurel/transport/internal/shm/shm.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace qurel;
using buffers::BBuf;
using buffers::QBuf;
using buffers::QSlice;
using buffers::QSliceKind;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPool = 4 * 1024 * 1024;
constexpr int kBurst = 64;

std::shared_ptr<shm::ShmProvider> make_provider() {
  auto layout = shm::MemoryLayout::try_from(kPool);
  auto backend = shm::PosixShmProviderBackend::create(*layout);
  if (!backend) {
    std::abort();  // no data segment: nothing to measure
  }
  return shm::ShmProvider::create(std::move(*backend));
}

message::NetworkMessage push_of(QSlice payload, bool shm) {
  message::Put put;
  put.ext_shm = shm;
  put.payload = QBuf::from(std::move(payload));
  message::Push push;
  push.wire_expr = message::WireExpr::from_key("bench/shm");
  push.payload = std::move(put);
  return {std::move(push), protocol::Reliability::Reliable};
}

const QSlice& first_slice(const message::NetworkMessage& msg) {
  return std::get<message::Put>(std::get<message::Push>(msg.body).payload).payload.slices()[0];
}

// Writes `messages` into `batch`, then decodes them all back.
std::vector<message::NetworkMessage> through_batch(const std::vector<message::NetworkMessage>& messages,
                                                   const std::shared_ptr<BBuf>& batch) {
  batch->clear();
  for (const auto& msg : messages) {
    if (!codec::write_network_message(*batch, msg)) {
      std::abort();
    }
  }
  QSlice received = QSlice::from_buffer(batch);
  buffers::QSliceReader reader(received);
  std::vector<message::NetworkMessage> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto msg = codec::read_network_message(reader, protocol::Reliability::Reliable);
    if (!msg) {
      std::abort();
    }
    out.push_back(std::move(*msg));
  }
  return out;
}

// `count` payloads of `size` bytes through shared memory; the nanoseconds it took.
double shm_round(shm::ShmProvider& provider, const shm::ShmReader& reader, std::size_t size, int count,
                 const std::shared_ptr<BBuf>& batch) {
  const auto start = Clock::now();
  std::vector<message::NetworkMessage> messages;
  messages.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto buffer = provider.alloc(size).wait();
    if (!buffer) {
      std::abort();
    }
    buffer->as_mut()[0] = static_cast<std::uint8_t>(i);  // the producer writes in place
    QSlice slice = shm::qslice_from(std::move(*buffer).freeze());
    slice.set_kind(QSliceKind::ShmPtr);
    messages.push_back(push_of(std::move(slice), true));
  }
  auto received = through_batch(messages, batch);
  messages.clear();  // the sender's handles
  std::vector<std::shared_ptr<shm::ShmBufInner>> read;
  read.reserve(count);
  for (const auto& msg : received) {
    auto info = shm::ShmBufInfo::from_wire(first_slice(msg));
    if (!info) {
      std::abort();
    }
    auto buffer = reader.read_shmbuf(*info);
    if (!buffer) {
      std::abort();
    }
    benchmark::DoNotOptimize((*buffer)->bytes().data());
    read.push_back(std::move(*buffer));
  }
  read.clear();  // the receiver's handles
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The same payloads as bytes: copied into the batch, decoded as slices of it.
double bytes_round(const std::vector<message::NetworkMessage>& messages, const std::shared_ptr<BBuf>& batch) {
  const auto start = Clock::now();
  auto received = through_batch(messages, batch);
  benchmark::DoNotOptimize(received.data());
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

void run_vs_bytes(benchmark::State& state, int count) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto provider = make_provider();
  auto reader = shm::ShmReader::over_global_storage();
  if (!reader) {
    state.SkipWithError("no reader");
    return;
  }
  auto batch = std::make_shared<BBuf>(BBuf::with_capacity(static_cast<std::size_t>(count) * (size + 64)));
  std::vector<message::NetworkMessage> plain;
  for (int i = 0; i < count; ++i) {
    plain.push_back(push_of(QSlice::from_vec(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(i))), false));
  }
  double shm_ns = 0;
  double bytes_ns = 0;
  for (auto _ : state) {
    shm_ns += shm_round(*provider, *reader, size, count, batch);
    bytes_ns += bytes_round(plain, batch);
  }
  const double payloads = static_cast<double>(state.iterations()) * count;
  state.counters["shm_ns"] = shm_ns / payloads;
  state.counters["bytes_ns"] = bytes_ns / payloads;
  state.counters["ratio"] = shm_ns / bytes_ns;
  state.SetItemsProcessed(static_cast<std::int64_t>(payloads));
}

void BM_ShmVsBytes(benchmark::State& state) { run_vs_bytes(state, 1); }
void BM_ShmVsBytesBurst(benchmark::State& state) { run_vs_bytes(state, kBurst); }

BENCHMARK(BM_ShmVsBytes)->Arg(3072)->Arg(64 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShmVsBytesBurst)->Arg(3072)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

// Slices that stay as they are: small ones in ordinary memory (state.range(0) of them), and one
// already in shared memory and already a reference.
void BM_MapToPartnerUnchanged(benchmark::State& state) {
  transport::LazyShmProvider lazy(kPool, 3072);
  std::shared_ptr<shm::ShmProvider> provider;
  while (!provider) {
    auto lookup = lazy.try_get_provider();
    if (std::holds_alternative<transport::ProviderUnavailable>(lookup)) {
      state.SkipWithError("no provider");
      return;
    }
    if (auto* ready = std::get_if<std::shared_ptr<shm::ShmProvider>>(&lookup)) {
      provider = *ready;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  QBuf payload;
  for (int i = 0; i < state.range(0); ++i) {
    payload.push(QSlice::from_vec(std::vector<std::uint8_t>(512, 1)));
  }
  if (state.range(1) != 0) {
    QSlice in_shm = shm::qslice_from(std::move(*provider->alloc(4096).wait()).freeze());
    in_shm.set_kind(QSliceKind::ShmPtr);
    payload.push(std::move(in_shm));
  }
  message::Put put;
  put.ext_shm = state.range(1) != 0;
  put.payload = payload;
  message::Push push;
  push.wire_expr = message::WireExpr::from_key("bench/shm");
  push.payload = put;
  message::NetworkMessage msg{push, protocol::Reliability::Reliable};
  const transport::TransportShmConfig partner({0});

  const auto before = test_support::allocation_count();
  for (auto _ : state) {
    transport::shm::map_qmsg_to_partner(msg, partner, &lazy);
    benchmark::DoNotOptimize(msg);
  }
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(test_support::allocation_count() - before), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_MapToPartnerUnchanged)->Args({1, 0})->Args({4, 0})->Args({1, 1});

}  // namespace
