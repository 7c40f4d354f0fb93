#include <velko/network/tcp_stats.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using velko::network::TransportSnapshot;
using velko::network::tcp_stats::Counters;
using velko::network::tcp_stats::Instant;
using velko::network::tcp_stats::SyntheticSource;

const Instant kTcpStart = Instant{} + 1000s;

TEST(TcpStats, QueueDelayFollowsTheKernelQueueAtTheMeasuredRate) {
  struct Row {
    const char* name;
    std::chrono::milliseconds elapsed;
    std::uint64_t bytes;
    std::uint64_t queue;
    double want_rate;
    std::uint64_t want_queue_us;
  };
  const Row rows[] = {
      {"32,768 bytes queued is no delay", 1000ms, 125'000, 32'768, 1e6, 0},
      {"65,536 bytes at 1 Mbit/s, capped", 1000ms, 125'000, 65'536, 1e6, 500'000},
      {"40,000 bytes at 1 Mbit/s", 1000ms, 125'000, 40'000, 1e6, 320'000},
      {"exactly 500,000 bit/s is no delay", 1000ms, 62'500, 1'000'000, 5e5, 0},
      {"a zero elapsed time counts as 1 ms", 0ms, 125, 40'000, 1e6, 320'000},
  };
  for (const Row& r : rows) {
    SyntheticSource source(7'000, kTcpStart);
    const Counters c{.rtt_us = 20'000, .bytes_sent = 7'000 + r.bytes, .kernel_tx_queue_bytes = r.queue};
    const TransportSnapshot snap = source.tick(c, kTcpStart + r.elapsed);
    EXPECT_DOUBLE_EQ(source.rate_bps(), r.want_rate) << r.name;
    EXPECT_EQ(source.queue_us(), r.want_queue_us) << r.name;
    EXPECT_EQ(snap.rtt, std::chrono::microseconds(20'000 + r.want_queue_us)) << r.name;
  }
}

TEST(TcpStats, RateIsAnAverageAfterTheFirstSample) {
  SyntheticSource source(0, kTcpStart);
  Counters c;
  c.bytes_sent = 125'000;
  source.tick(c, kTcpStart + 1s);
  EXPECT_DOUBLE_EQ(source.rate_bps(), 1e6);
  c.bytes_sent += 250'000;
  source.tick(c, kTcpStart + 2s);
  EXPECT_DOUBLE_EQ(source.rate_bps(), 0.7 * 1e6 + 0.3 * 2e6);
  // A counter that goes back is a zero delta.
  c.bytes_sent = 0;
  source.tick(c, kTcpStart + 3s);
  EXPECT_DOUBLE_EQ(source.rate_bps(), 0.7 * (0.7 * 1e6 + 0.3 * 2e6));
}

TEST(TcpStats, SnapshotCarriesTheCounters) {
  SyntheticSource source(0, kTcpStart);
  const Counters c{.rtt_us = 30'000,
                   .bytes_sent = 9'000,
                   .packets_sent = 12,
                   .packets_lost = UINT64_MAX - 1,
                   .kernel_tx_queue_bytes = 0,
                   .kernel_retransmits = 5};
  const TransportSnapshot snap = source.tick(c, kTcpStart + 50ms);
  EXPECT_EQ(snap, (TransportSnapshot{.cwnd_bytes = std::nullopt,
                                     .rtt = 30ms,
                                     .connection_id = 0,
                                     .lost_packets = UINT64_MAX,
                                     .sent_packets = 12,
                                     .bytes_sent = 9'000,
                                     .congestion_events = 0}));
}

}  // namespace
