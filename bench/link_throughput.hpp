// Loopback throughput of one link of a kind: 64 KiB batches written with write_all on one end
// and read with read_exact on the other, the tasks on one io_context run by two threads.
#pragma once

#include "block_on.hpp"

#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/new_link_channel.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace qurel::bench {

// `Manager` is built from the new-link sender; `listen_endpoint` has port 0.
template <class Manager>
void link_throughput_64kib(benchmark::State& state, std::string_view listen_endpoint) {
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

  auto [sender, receiver] = links::make_new_link_channel();
  Manager manager(sender);
  const auto listened =
      block_on(context, manager.new_listener(protocol::EndPoint::from_str(listen_endpoint).value())).value();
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

}  // namespace qurel::bench
