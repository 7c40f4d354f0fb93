// Datagrams per second through a UDP listener: peers (plain sockets) send 256-byte
// datagrams to one listener on loopback, whose receive loop hands each to its peer's link;
// one reader task per link reads them. 64 datagrams per iteration, spread over 1 or 16 peers,
// so the listener's socket buffer never overflows. A datagram lost anyway shows up in the
// "lost" counter instead of stalling the run.
#include "block_on.hpp"

#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/udp/link_manager_unicast_udp.hpp>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using asio::ip::udp;

constexpr std::size_t kDatagramSize = 256;
constexpr std::int64_t kDatagramsPerIteration = 64;

using bench::block_on;

// Counts the datagrams the reader tasks took; the bench thread waits for a target.
class ReadCounter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_one();
  }
  // Waits until `target` datagrams were read or a second passed; returns the count.
  std::int64_t wait_for(std::int64_t target) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return count_ >= target; });
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t count_ = 0;
};

asio::awaitable<void> read_forever(links::LinkUnicast link, ReadCounter& counter) {
  std::vector<std::uint8_t> buffer(kDatagramSize);
  for (;;) {
    const QResult<std::size_t> n = co_await link->read(buffer, 0);
    if (!n) co_return;
    counter.add();
  }
}

void BM_UdpListenerDemultiplexing(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

  auto [sender, receiver] = links::make_new_link_channel();
  links::LinkManagerUnicastUdp manager(sender);
  const auto listened =
      block_on(context, manager.new_listener(protocol::EndPoint::from_str("udp/127.0.0.1:0").value())).value();
  const std::string_view at = listened.address();
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"),
                         static_cast<std::uint16_t>(std::stoi(std::string(at.substr(at.rfind(':') + 1)))));

  ReadCounter counter;
  std::vector<udp::socket> sockets;
  const std::vector<std::uint8_t> datagram(kDatagramSize, 0x5a);
  for (std::size_t i = 0; i < peers; ++i) {
    sockets.emplace_back(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    sockets.back().send_to(asio::buffer(datagram), to);
    const links::LinkUnicast link = block_on(context, receiver.recv()).value();
    asio::co_spawn(context, read_forever(link, counter), [](std::exception_ptr) {});
  }
  std::int64_t expected = static_cast<std::int64_t>(peers);
  std::int64_t lost = expected - counter.wait_for(expected);

  const std::int64_t per_peer = kDatagramsPerIteration / static_cast<std::int64_t>(peers);
  for (auto _ : state) {
    for (std::int64_t n = 0; n < per_peer; ++n) {
      for (udp::socket& socket : sockets) {
        socket.send_to(asio::buffer(datagram), to);
      }
    }
    expected += per_peer * static_cast<std::int64_t>(peers);
    const std::int64_t read = counter.wait_for(expected);
    lost += expected - read;
    expected = read;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * per_peer * static_cast<std::int64_t>(peers));
  state.counters["lost"] = static_cast<double>(lost);
  (void)block_on(context, manager.del_listener(listened.to_endpoint()));
  guard.reset();
  context.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_UdpListenerDemultiplexing)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
