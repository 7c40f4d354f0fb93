// Loopback throughput of one TCP link: 64 KiB batches written with write_all on one end and
// read with read_exact on the other, both directions' tasks on one io_context per side.
#include "block_on.hpp"

#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

namespace {

using namespace qurel;

using bench::block_on;

void BM_TcpLinkThroughput64KiB(benchmark::State& state) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

  auto [sender, receiver] = links::make_new_link_channel();
  links::LinkManagerUnicastTcp manager(sender);
  const auto listened =
      block_on(context, manager.new_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value())).value();
  const links::LinkUnicast writer = block_on(context, manager.new_link(listened.to_endpoint())).value();
  const links::LinkUnicast reader = block_on(context, receiver.recv()).value();

  std::vector<std::uint8_t> out(64 * 1024, 0x5a);
  std::vector<std::uint8_t> in(out.size());
  for (auto _ : state) {
    auto read = asio::co_spawn(context, reader->read_exact(in, 0), asio::use_future);
    const QResult<void> written = block_on(context, writer->write_all(out, 0));
    if (!written || !read.get()) {
      state.SkipWithError("link failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
  (void)block_on(context, manager.del_listener(listened.to_endpoint()));
  guard.reset();
  context.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_TcpLinkThroughput64KiB)->UseRealTime();

}  // namespace
