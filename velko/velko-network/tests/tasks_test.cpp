// The tasks around the plain objects: the sources, the allocator loop and the stats driver,
// run on a real runtime with the QUIC registry and the TCP counters fed by the test.
#include <velko/network/gcc.hpp>
#include <velko/network/quic_stats.hpp>
#include <velko/network/stats_driver.hpp>
#include <velko/network/tcp_stats.hpp>

#include <qurel/link_test/test_runtime.hpp>
#include <qurel/log/capture_sink.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qurel::link_test::TestRuntime;
using qurel::sync::Watch;
using velko::network::SnapshotWatch;
using velko::network::TransportSnapshot;
namespace gcc = velko::network::gcc;
namespace quic_stats = velko::network::quic_stats;
namespace stats_driver = velko::network::stats_driver;
namespace tcp_stats = velko::network::tcp_stats;

// Waits for the receiver's next version and returns it; false once the watch is closed.
template <class T>
std::optional<T> next(TestRuntime& rt, typename Watch<T>::Receiver& receiver) {
  if (!rt.block_on(receiver.changed())) return std::nullopt;
  return receiver.borrow_and_update();
}

// Waits for versions until one satisfies `wanted`; false when the watch closes first.
template <class T>
bool wait_for(TestRuntime& rt, typename Watch<T>::Receiver& receiver, std::function<bool(const T&)> wanted) {
  if (wanted(receiver.borrow_and_update())) return true;
  while (auto value = next<T>(rt, receiver)) {
    if (wanted(*value)) return true;
  }
  return false;
}

// Log lines are written by the tasks' threads; this waits for one (bounded by CTest's timeout).
void wait_for_line(const qurel::log::CaptureSink& logs, std::string_view text) {
  while (!logs.contains(text)) std::this_thread::sleep_for(5ms);
}

qurel::links::QuicStats quic_record(std::uint64_t id, std::uint64_t bytes) {
  qurel::links::QuicStats s;
  s.connection_id = id;
  s.udp_tx_bytes = bytes;
  s.rtt_us = 20'000;
  s.cwnd = 50'000;
  return s;
}

TEST(QuicSourceTask, PublishesTheDominantConnectionsRecordsFromTheRegistry) {
  TestRuntime rt;
  auto source = quic_stats::spawn_source(rt.executor());
  qurel::links::stats::publish(quic_record(0xD001, 0));
  auto first = next<std::optional<TransportSnapshot>>(rt, source.snapshots);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->connection_id, 0xD001u);
  EXPECT_EQ((*first)->rtt, 20ms);

  // A second connection at no rate never reaches the snapshots; the dominant one does.
  qurel::links::stats::publish(quic_record(0xD002, 0));
  qurel::links::stats::publish(quic_record(0xD001, 100));
  ASSERT_TRUE(wait_for<std::optional<TransportSnapshot>>(rt, source.snapshots, [](const auto& s) {
    EXPECT_EQ(s->connection_id, 0xD001u);
    return s->bytes_sent == 100;
  }));
  EXPECT_EQ(quic_stats::latest_dominant_health(), quic_stats::TransportHealth::from(quic_record(0xD001, 100)));

  // An abort ends the adapter quietly at its wait on the registry, which it leaves.
  qurel::log::CaptureSink logs;
  source.task.abort();
  while (!source.task.is_finished()) std::this_thread::sleep_for(5ms);
  for (const auto& line : logs.lines()) EXPECT_LT(line.level, qurel::log::Level::warn) << line.text;
  qurel::links::stats::remove(0xD001);
  qurel::links::stats::remove(0xD002);
}

TEST(TcpSourceTask, SnapshotsFollowTheCountersUntilNoReceiverIsLeft) {
  qurel::log::CaptureSink logs;
  TestRuntime rt;
  auto source = tcp_stats::spawn_source(rt.executor());
  const std::uint64_t sent = tcp_stats::BYTES_SENT.fetch_add(12'345) + 12'345;
  EXPECT_TRUE(wait_for<std::optional<TransportSnapshot>>(rt, source.snapshots, [&](const auto& s) {
    return s && s->bytes_sent >= sent && s->connection_id == 0 && !s->cwnd_bytes;
  }));
  source.snapshots = SnapshotWatch::make(std::nullopt).second;
  wait_for_line(logs, "tcp_stats: all receivers dropped, source exiting");
}

// A driver over a transport watch the test feeds, with an allocator the test drains.
struct DriverRig {
  DriverRig() {
    auto [handle, task] = gcc::SharedGccTask::create(false, std::chrono::steady_clock::now());
    allocator.emplace(std::move(handle));
    allocator_task.emplace(std::move(task));
    allocator->try_send(gcc::RegisterTrack{"t", Watch<std::uint32_t>::make(10'000).first, 0, 10'000, 1.0f, 10'000});
    allocator_task->on_tick(std::chrono::steady_clock::now());
    auto [sender, receiver] = SnapshotWatch::make(std::nullopt);
    transport.emplace(std::move(sender));
    auto [forecast_sender, forecast_receiver] = Watch<std::optional<stats_driver::ForecastSnapshot>>::make(std::nullopt);
    forecasts.emplace(std::move(forecast_receiver));
    fps.emplace(stats_driver::spawn(rt.executor(), std::move(receiver), 500'000, 4'000'000, *allocator, 30,
                                    std::move(forecast_sender), false));
  }

  // Sends `snap` until the driver answers with a forecast: a snapshot sent before the driver
  // took its first one is merged into that first one, which gives no forecast.
  std::optional<stats_driver::ForecastSnapshot> forecast_of(const TransportSnapshot& snap) {
    for (;;) {
      transport->send_replace(snap);
      const bool answered = rt.block_on([](auto& receiver) -> boost::asio::awaitable<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
        const auto first = co_await (receiver.changed() || timer.async_wait(boost::asio::use_awaitable));
        co_return first.index() == 0;
      }(*forecasts));
      if (answered) return forecasts->borrow_and_update();
    }
  }

  TestRuntime rt;
  std::optional<SnapshotWatch::Sender> transport;
  std::optional<gcc::SharedGccHandle> allocator;
  std::optional<gcc::SharedGccTask> allocator_task;
  std::optional<Watch<std::optional<stats_driver::ForecastSnapshot>>::Receiver> forecasts;
  std::optional<Watch<std::uint32_t>::Receiver> fps;
};

TEST(StatsDriverTask, ClosedBeforeTheFirstSample) {
  qurel::log::CaptureSink logs;
  DriverRig rig;
  rig.transport.reset();
  EXPECT_FALSE(rig.rt.block_on(rig.fps->changed()).has_value()) << "the frame-rate watch closes with the driver";
  EXPECT_FALSE(rig.rt.block_on(rig.forecasts->changed()).has_value());
  EXPECT_TRUE(logs.contains("stats_driver: stats channel closed before first sample"));
}

TEST(StatsDriverTask, FirstSampleOnlyStartsTheDriver) {
  qurel::log::CaptureSink logs;
  DriverRig rig;
  rig.transport->send_replace(TransportSnapshot{.cwnd_bytes = std::nullopt, .rtt = 30ms, .bytes_sent = 1'000});
  rig.transport.reset();
  EXPECT_FALSE(rig.rt.block_on(rig.forecasts->changed()).has_value()) << "no forecast of the first snapshot";
  EXPECT_FALSE(rig.rt.block_on(rig.fps->changed()).has_value());
  EXPECT_TRUE(logs.contains("stats_driver: stats channel closed, driver exiting"));
  EXPECT_FALSE(logs.contains("[forecast]"));
  EXPECT_FALSE(logs.contains("[adaptive-fps]"));
  rig.allocator_task->on_tick(std::chrono::steady_clock::now());
  EXPECT_FALSE(rig.allocator->loss_rate().has_changed()) << "no event for the first snapshot";
  EXPECT_EQ(rig.allocator_task->track("t")->current, 10'000u);
}

TEST(StatsDriverTask, EachLaterSnapshotGivesAForecastTheLossAndOneCeiling) {
  DriverRig rig;
  TransportSnapshot snap{.cwnd_bytes = std::nullopt, .rtt = 30ms, .connection_id = 0, .sent_packets = 100, .bytes_sent = 1'000};
  rig.transport->send_replace(snap);
  for (int i = 0; i < 3; ++i) {
    snap.bytes_sent += 10'000;
    snap.sent_packets += 10;
    snap.lost_packets += 1;
    const auto forecast = rig.forecast_of(snap);
    ASSERT_TRUE(forecast);
    EXPECT_EQ(forecast->target_bitrate_kbps, 4000u);
    // The forecaster's first update is the counters' baseline; losses count from the next.
    EXPECT_EQ(forecast->loss_rate > 0.0f, i > 0) << "forecast " << i;
  }
  rig.transport.reset();
  EXPECT_FALSE(rig.rt.block_on(rig.fps->changed()).has_value());

  // One ceiling for a target that stayed at 4,000 kbps; the loss rate of the last forecast.
  rig.allocator_task->on_tick(std::chrono::steady_clock::now());
  EXPECT_EQ(rig.allocator_task->track("t")->current, 4000u);
  EXPECT_GT(rig.allocator->loss_rate().borrow(), 0.0f);
}

TEST(NetworkChain, TcpSourceDriverAndAllocatorEndToEnd) {
  TestRuntime rt;
  auto [allocator, allocator_task] = gcc::SharedGccTask::create(false, std::chrono::steady_clock::now());
  auto [sa, ra] = Watch<std::uint32_t>::make(2000);
  auto [sb, rb] = Watch<std::uint32_t>::make(2000);
  allocator.try_send(gcc::RegisterTrack{"a", std::move(sa), 300, 2000, 1.0f, 2000});
  allocator.try_send(gcc::RegisterTrack{"b", std::move(sb), 300, 2000, 3.0f, 2000});
  auto allocator_run = velko::core::spawn_logged(rt.executor(), gcc::SharedGccTask::run(std::move(allocator_task)));

  auto source = tcp_stats::spawn_source(rt.executor());
  auto [forecast_sender, forecasts] = Watch<std::optional<stats_driver::ForecastSnapshot>>::make(std::nullopt);
  auto fps = stats_driver::spawn(rt.executor(), std::move(source.snapshots), 500'000, 2'000'000, allocator, 30,
                                 std::move(forecast_sender), false);
  for (int i = 0; i < 3; ++i) {
    tcp_stats::BYTES_SENT.fetch_add(10'000);
    const auto forecast = next<std::optional<stats_driver::ForecastSnapshot>>(rt, forecasts);
    ASSERT_TRUE(forecast && *forecast);
    EXPECT_EQ((*forecast)->target_bitrate_kbps, 2000u);
  }
  // The 2,000 kbps ceiling divided by priority: 650 and 1,350.
  EXPECT_TRUE(wait_for<std::uint32_t>(rt, ra, [](std::uint32_t v) { return v == 650; }));
  EXPECT_TRUE(wait_for<std::uint32_t>(rt, rb, [](std::uint32_t v) { return v == 1350; }));

  // Ending the source closes its watch, which ends the driver.
  source.task.abort();
  EXPECT_FALSE(rt.block_on(fps.changed()).has_value());
  allocator_run.abort();
}

}  // namespace
