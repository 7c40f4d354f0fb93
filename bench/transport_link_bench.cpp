// One-way throughput of the transport link over TCP on loopback: 32 batches of 64 B or 8 KiB
// per iteration, written one write_all each and read one exact read pair each (the plain way),
// or written with one gathered write and read greedily, several batches per read. Items are
// batches, bytes batch bytes. The bare link's 64 KiB write_all/read_exact loop runs first in
// the same program; "ratio" is each run's bytes per second over the bare link's.
#include "link_throughput.hpp"

#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/transport/internal/unicast/link.hpp>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::transport;

double g_bare_bytes_per_second = 0;

void BM_BareTcpLink64KiB(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  bench::link_throughput_64kib<links::LinkManagerUnicastTcp>(state, "tcp/127.0.0.1:0");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_bare_bytes_per_second = static_cast<double>(state.iterations()) * 64 * 1024 / seconds;
}
BENCHMARK(BM_BareTcpLink64KiB)->UseRealTime();

constexpr int kBatchesPerIteration = 32;

// Args: batch size, gathered write with greedy reads (0/1).
void BM_TransportLinkTcp(benchmark::State& state) {
  const auto size = static_cast<std::uint16_t>(state.range(0));
  const bool gathered = state.range(1) != 0;
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

  auto [sender, receiver] = links::make_new_link_channel();
  links::LinkManagerUnicastTcp manager(sender);
  const auto listened =
      bench::block_on(context, manager.new_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value())).value();
  const links::LinkUnicast writer = bench::block_on(context, manager.new_link(listened.to_endpoint())).value();
  const links::LinkUnicast reader = bench::block_on(context, receiver.recv()).value();
  const TransportLinkUnicastConfig config{.batch = BatchConfig{.mtu = 65535, .is_streamed = true}};
  TransportLinkUnicastTx tx = TransportLinkUnicast::create(writer, config).tx();
  TransportLinkUnicastRx rx = TransportLinkUnicast::create(reader, config).rx();

  // Batches of exactly `size` bytes: a prefix, a Fragment header and its payload.
  std::vector<WBatch> batches;
  for (int i = 0; i < kBatchesPerIteration; ++i) {
    WBatch batch = WBatch::create(BatchConfig{.mtu = size, .is_streamed = true});
    const buffers::QBuf payload = buffers::QBuf::copy_of(std::vector<std::uint8_t>(size, 0x5A));
    buffers::QBufReader r(payload);
    message::FragmentHeader header{protocol::Reliability::Reliable, true, 1, protocol::Priority::Data, false, false};
    (void)batch.encode(r, header);
    batches.push_back(std::move(batch));
  }
  RxBufferPool pool(16, 65535);
  const RxBufferFactory factory = pool.factory();

  auto read_all = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < kBatchesPerIteration; ++i) {
      // Awaited in separate statements: g++ 12 miscompiles a co_await inside ?:.
      QResult<RBatch> got = std::unexpected(QError("not read"));
      if (gathered) {
        got = co_await rx.recv_batch(factory, kNoPriority);
      } else {
        got = co_await rx.recv_batch_exact(factory, kNoPriority);
      }
      if (!got) co_return false;
    }
    co_return true;
  };
  auto write_all = [&]() -> asio::awaitable<bool> {
    if (gathered) co_return (co_await tx.send_batches(batches, kNoPriority)).has_value();
    for (auto& batch : batches) {
      if (!co_await tx.send_batch(batch, kNoPriority)) co_return false;
    }
    co_return true;
  };
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto read = asio::co_spawn(context, read_all(), asio::use_future);
    const bool written = bench::block_on(context, write_all());
    if (!written || !read.get()) {
      state.SkipWithError("link failed");
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::int64_t bytes = static_cast<std::int64_t>(state.iterations()) * kBatchesPerIteration * size;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatchesPerIteration);
  state.SetBytesProcessed(bytes);
  if (g_bare_bytes_per_second > 0) state.counters["ratio"] = static_cast<double>(bytes) / seconds / g_bare_bytes_per_second;
  (void)bench::block_on(context, manager.del_listener(listened.to_endpoint()));
  guard.reset();
  context.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_TransportLinkTcp)
    ->ArgNames({"batch", "gathered"})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Args({8192, 0})
    ->Args({8192, 1})
    ->UseRealTime();

}  // namespace
