// Its own program: the dominant health and the registry's latest record live for the process,
// so "nothing seen yet" holds only where no other test has published.
#include <velko/network/quic_stats.hpp>

#include <gtest/gtest.h>

namespace {

using velko::network::quic_stats::latest_dominant_health;
using velko::network::quic_stats::TransportHealth;

TEST(LatestDominantHealth, FallsBackToTheRegistrysLatestRecord) {
  EXPECT_EQ(latest_dominant_health(), std::nullopt) << "nothing published, nothing dominant";

  qurel::links::QuicStats record;
  record.connection_id = 0xB001;
  record.rtt_us = 12'000;
  record.udp_tx_bytes = 4'096;
  qurel::links::stats::publish(record);
  EXPECT_EQ(latest_dominant_health(), TransportHealth::from(record));
  qurel::links::stats::remove(record.connection_id);
}

}  // namespace
