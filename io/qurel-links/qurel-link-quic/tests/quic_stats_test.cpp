#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/links/quic_common/quic_connection.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/task/task_controller.hpp>

#include <algorithm>
#include <cstdlib>

#include "engine_fixture.hpp"

namespace qurel::links {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The registry is process-wide and never reset, so the check runs in a fresh process: the
// test binary started again for this test alone, whatever other tests published here.
TEST(StatsRegistry, NothingPublishedMeansAnEmptySnapshotAndNoValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool empty = stats::snapshot_all().empty();
        const bool no_value = !stats::subscribe().borrow().has_value();
        std::_Exit(empty && no_value ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StatsRegistry, RttIsTruncatedToWholeMicroseconds) {
  EXPECT_EQ(stats::rtt_us(std::chrono::nanoseconds(1'234'567'800)), 1'234'567u);
  EXPECT_EQ(stats::rtt_us(std::chrono::nanoseconds(999)), 0u);
}

TEST(StatsRegistry, MissedTicksAreSkippedNotCaughtUp) {
  const Clock::time_point start{};
  struct Row {
    const char* name;
    Clock::duration now;
    Clock::duration next;
  };
  const Row rows[] = {
      {"on time", 10ms, 50ms},
      {"exactly at the tick", 50ms, 50ms},
      {"one tick missed", 70ms, 100ms},
      {"a long stall", 1'001ms, 1'050ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stats::next_tick(start, start + row.now), start + row.next);
  }
}

TEST(StatsRegistry, SubscriberWakesOncePerUnseenPublication) {
  QuicStats first;
  first.connection_id = 9001;
  stats::Subscriber subscriber = stats::subscribe();
  link_test::TestRuntime rt;
  stats::publish(first);
  // Published before the first wait: it returns at once.
  rt.block_on(subscriber.changed());
  EXPECT_EQ(subscriber.borrow(), first);
  // Nothing new: the wait lasts until the next publication.
  QuicStats second = first;
  second.connection_id = 9002;
  auto waiting = runtime::spawn(runtime::QRuntime::App, subscriber.changed());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished());
  stats::publish(second);
  ASSERT_TRUE(rt.block_on(waiting.join()).has_value());
  EXPECT_EQ(subscriber.borrow(), second);
  stats::remove(9001);
  stats::remove(9002);
  EXPECT_TRUE(stats::snapshot_all().empty());
  // Removal leaves the channel alone.
  EXPECT_EQ(stats::subscribe().borrow(), second);
}

class PollerTest : public quic::EngineFixture {
 protected:
  ~PollerTest() override { rt_.block_on(tasks_.terminate_all_async()); }

  // A client connection to `server`, with its poller running.
  quic::QuicConnection polled(quic::QuicEndpoint& server, bool multistream, bool mixed) {
    quic::QuicConnection conn = quic::QuicConnection::create(ok(connect(server, client_tls(trust()))));
    stats::spawn_poller(tasks_, conn, multistream, mixed);
    return conn;
  }
  static std::optional<QuicStats> entry(std::uint64_t id) {
    const std::vector<QuicStats> all = stats::snapshot_all();
    const auto it = std::ranges::find(all, id, &QuicStats::connection_id);
    return it == all.end() ? std::nullopt : std::optional(*it);
  }

  task::TaskController tasks_;
};

TEST_F(PollerTest, LiveConnectionsPublishAndAClosedOneLeavesWithinAPeriod) {
  quic::QuicEndpoint server = this->server(default_role());
  log::CaptureSink logs;
  quic::QuicConnection a = polled(server, true, false);
  quic::QuicConnection b = polled(server, false, true);
  const std::uint64_t id_a = a.connection().id();
  const std::uint64_t id_b = b.connection().id();
  ASSERT_TRUE(quic::eventually([&] { return stats::snapshot_all().size() == 2; }));
  const QuicStats sample = *entry(id_a);
  EXPECT_TRUE(sample.is_multistream);
  EXPECT_FALSE(sample.is_mixed_rel);
  EXPECT_TRUE(entry(id_b)->is_mixed_rel);
  // A handshake's worth of traffic, and a window.
  EXPECT_GT(sample.sent_packets, 0u);
  EXPECT_GT(sample.udp_tx_bytes, 0u);
  EXPECT_GT(sample.udp_rx_bytes, 0u);
  EXPECT_GT(sample.cwnd, 0u);
  EXPECT_GT(sample.current_mtu, 0u);
  EXPECT_EQ(sample.black_holes_detected, 0u);
  // The channel holds the last record published, of either connection.
  const std::optional<QuicStats> last = stats::subscribe().borrow();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->connection_id == id_a || last->connection_id == id_b);
  // Samples go on every period.
  const Clock::time_point first = sample.sampled_at;
  ASSERT_TRUE(quic::eventually([&] { return entry(id_a)->sampled_at > first; }));

  ASSERT_TRUE(a.close());
  const Clock::time_point closed = Clock::now();
  ASSERT_TRUE(quic::eventually([&] { return !entry(id_a).has_value(); }));
  // One period, with slack for a loaded machine.
  EXPECT_LT(Clock::now() - closed, stats::POLL_PERIOD + 500ms);
  EXPECT_TRUE(logs.contains(fmt::format("[quic] connection {} closed: closed locally with code 0 — stats poller exiting",
                                        id_a)));
  EXPECT_TRUE(entry(id_b).has_value());
  EXPECT_TRUE(stats::subscribe().borrow().has_value());
}

TEST_F(PollerTest, CappedConnectionNeverReportsAWindowAboveTheCap) {
  quic::QuicEndpoint server = this->server(default_role());
  quic::EngineSettings settings;
  settings.cwnd_cap = 65536;
  quic::QuicConnection conn =
      quic::QuicConnection::create(ok(connect(server, client_tls(trust()), {.settings = settings})));
  stats::spawn_poller(tasks_, conn, false, false);
  ASSERT_TRUE(quic::eventually([&] { return entry(conn.connection().id()).has_value(); }));
  EXPECT_LE(entry(conn.connection().id())->cwnd, 65536u);
}

TEST_F(PollerTest, StoppingThePollerRemovesItsEntry) {
  quic::QuicEndpoint server = this->server(default_role());
  quic::QuicConnection conn = polled(server, false, false);
  ASSERT_TRUE(quic::eventually([&] { return entry(conn.connection().id()).has_value(); }));
  rt_.block_on(tasks_.terminate_all_async());
  EXPECT_FALSE(entry(conn.connection().id()).has_value());
  EXPECT_FALSE(conn.connection().close_reason().has_value());
}

}  // namespace
}  // namespace qurel::links
