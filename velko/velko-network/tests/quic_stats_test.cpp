#include <velko/network/quic_stats.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono_literals;
using qurel::links::QuicStats;
using velko::network::quic_stats::Adapter;
using velko::network::quic_stats::Dominance;
using velko::network::quic_stats::Instant;
using velko::network::quic_stats::latest_dominant_health;
using velko::network::quic_stats::TransportHealth;

const Instant kQuicStart = Instant{} + 1000s;

// Connection ids of this file's own: the dominant health and the registry live for the process.
QuicStats record(std::uint64_t id, std::uint64_t udp_tx_bytes) {
  QuicStats s;
  s.connection_id = id;
  s.udp_tx_bytes = udp_tx_bytes;
  s.rtt_us = 1'500'250;
  s.cwnd = 64'000;
  s.lost_packets = 3;
  s.sent_packets = 100;
  s.congestion_events = 1;
  return s;
}

TEST(QuicStatsDominance, FirstConnectionIsDominantWithRateZero) {
  Dominance d;
  EXPECT_TRUE(d.is_dominant(record(1, 5'000), kQuicStart));
  EXPECT_EQ(d.dominant(), 1u);
  EXPECT_EQ(d.rate(1)->tx_rate_bps, 0.0);
}

TEST(QuicStatsDominance, TakesOverAboveTwiceTheDominantRate) {
  struct Row {
    const char* name;
    std::uint64_t a_bytes;  // A's bytes in 1 s
    std::uint64_t b_bytes;  // B's bytes in 1 s
    bool b_takes_over;
  };
  const Row rows[] = {
      {"exactly twice", 1'000, 2'000, false},
      {"above twice", 1'000, 2'001, true},
      {"below twice", 1'000, 1'500, false},
      {"above 2 bit/s while the dominant is idle", 0, 1, true},
      {"idle against idle", 0, 0, false},
  };
  for (const Row& r : rows) {
    Dominance d;
    ASSERT_TRUE(d.is_dominant(record(1, 0), kQuicStart));
    EXPECT_FALSE(d.is_dominant(record(2, 0), kQuicStart)) << r.name;
    EXPECT_TRUE(d.is_dominant(record(1, r.a_bytes), kQuicStart + 1s)) << r.name;
    EXPECT_EQ(d.is_dominant(record(2, r.b_bytes), kQuicStart + 1s), r.b_takes_over) << r.name;
    EXPECT_EQ(d.dominant(), r.b_takes_over ? 2u : 1u) << r.name;
  }
}

TEST(QuicStatsDominance, StaleDominantLosesItsPlaceAfterTwoSeconds) {
  Dominance d;
  ASSERT_TRUE(d.is_dominant(record(1, 0), kQuicStart));
  // Within 40 ms a record leaves the rate entry, and its time, unchanged.
  ASSERT_TRUE(d.is_dominant(record(1, 10), kQuicStart + 30ms));
  EXPECT_FALSE(d.is_dominant(record(2, 0), kQuicStart + 2s)) << "2.0 s old keeps its place";
  EXPECT_TRUE(d.is_dominant(record(2, 0), kQuicStart + 2s + 1ms));
  EXPECT_EQ(d.dominant(), 2u);
  EXPECT_FALSE(d.is_dominant(record(1, 0), kQuicStart + 2s + 2ms)) << "an idle connection does not win back";
}

TEST(QuicStatsAdapter, OnlyTheDominantConnectionReachesSnapshotsAndHealth) {
  Adapter adapter(kQuicStart);
  const QuicStats a = record(0xA001, 1'000);
  const auto snap = adapter.on_record(a, kQuicStart);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->connection_id, 0xA001u);
  EXPECT_EQ(snap->rtt, std::chrono::seconds(1) + std::chrono::microseconds(500'250));
  EXPECT_EQ(snap->cwnd_bytes, 64'000u);
  EXPECT_EQ(snap->bytes_sent, 1'000u);
  EXPECT_EQ(snap->lost_packets, 3u);
  EXPECT_EQ(snap->sent_packets, 100u);
  EXPECT_EQ(snap->congestion_events, 1u);
  EXPECT_EQ(latest_dominant_health(), TransportHealth::from(a));

  EXPECT_FALSE(adapter.on_record(record(0xA002, 10), kQuicStart + 100ms).has_value());
  EXPECT_EQ(latest_dominant_health(), TransportHealth::from(a)) << "a non-dominant record is not stored";
}

TEST(QuicStatsHealth, JsonFormKeepsItsOrder) {
  QuicStats s = record(42, 7);
  s.is_multistream = true;
  s.black_holes_detected = 2;
  s.current_mtu = 1452;
  s.udp_tx_datagrams = 8;
  s.udp_rx_bytes = 9;
  s.frame_tx_datagram = 10;
  s.frame_tx_stream = 11;
  s.frame_rx_datagram = 12;
  s.frame_rx_stream = 13;
  const nlohmann::ordered_json j = TransportHealth::from(s);
  EXPECT_EQ(j.dump(),
            R"({"connection_id":42,"is_multistream":true,"is_mixed_rel":false,"rtt_us":1500250,"cwnd":64000,)"
            R"("lost_packets":3,"sent_packets":100,"congestion_events":1,"black_holes_detected":2,"current_mtu":1452,)"
            R"("udp_tx_bytes":7,"udp_tx_datagrams":8,"udp_rx_bytes":9,"frame_tx_datagram":10,"frame_tx_stream":11,)"
            R"("frame_rx_datagram":12,"frame_rx_stream":13})");
}

}  // namespace
