// The egress audit on synthetic QUIC statistics with injected instants: the window's deltas and
// their detail text, the three conditions it reports and its count of short windows.
#include <velko/network/egress_audit.hpp>

#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/log/capture_sink.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace egress_audit_test {
namespace {

using namespace std::chrono_literals;
using velko::network::EgressAudit;

qurel::links::QuicStats conn(std::uint64_t id, std::uint64_t tx_bytes, std::uint64_t rx_bytes, std::uint64_t dg = 0,
                             std::uint64_t stream = 0) {
  qurel::links::QuicStats stats;
  stats.connection_id = id;
  stats.udp_tx_bytes = tx_bytes;
  stats.udp_rx_bytes = rx_bytes;
  stats.frame_tx_datagram = dg;
  stats.frame_tx_stream = stream;
  return stats;
}

// An audit of the track "front" with the log lines of its target.
struct Audit {
  EgressAudit audit;
  qurel::log::CaptureSink logs;
  EgressAudit::Instant now = EgressAudit::Instant{} + 1000s;

  std::uint32_t window(const std::vector<qurel::links::QuicStats>& snapshot, std::uint64_t puts, std::uint64_t bytes,
                       bool subs = true, bool datagram = false) {
    audit.sample(snapshot);
    return audit.report("front", puts, bytes, datagram, subs, now);
  }
  std::vector<std::string> lines(qurel::log::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      if (line.target == "velko_network::egress_audit" && line.level == level) out.push_back(line.text);
    }
    return out;
  }
  std::string last_info() const {
    const auto info = lines(qurel::log::Level::info);
    return info.empty() ? std::string() : info.back();
  }
  std::size_t count(qurel::log::Level level, std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& text : lines(level)) n += text.find(needle) != std::string::npos;
    return n;
  }
};

TEST(EgressAudit, WithoutQuicStatisticsReportsNothingAndTouchesNothing) {
  Audit a;
  EXPECT_EQ(a.window({}, 10, 100'000), 0u);
  EXPECT_EQ(a.last_info(), "[front] egress audit: puts_accepted=10 (100KB) subs=true | no QUIC stats yet");
  EXPECT_EQ(a.audit.last_egress_ratio(), 1.0);
  // A short window, then one without statistics, then a short one again: the count went on.
  EXPECT_EQ(a.window({conn(1, 100, 100)}, 10, 100'000), 1u);
  EXPECT_EQ(a.window({}, 10, 100'000), 0u);
  EXPECT_EQ(a.window({conn(1, 200, 200)}, 10, 100'000), 2u);
}

TEST(EgressAudit, DetailTextCarriesEachConnectionsDeltasInIdOrder) {
  Audit a;
  a.window({conn(0xbeef, 1'999, 5'000, 3, 4), conn(0x1a, 10'000, 999, 7, 0)}, 5, 1'999);
  EXPECT_EQ(a.last_info(),
            "[front] egress audit: puts_accepted=5 (1KB) subs=true"
            " | conn=1a +dg=7 +stream=0 +udp_tx=10KB +udp_rx=0KB"
            " | conn=beef +dg=3 +stream=4 +udp_tx=1KB +udp_rx=5KB");
  // The next window: deltas since the last report; a counter that went back counts 0, and a new
  // connection counts its whole history.
  a.window({conn(0xbeef, 4'000, 4'000, 5, 9), conn(0x2, 3'000, 3'000, 1, 1)}, 0, 0, false);
  EXPECT_EQ(a.last_info(),
            "[front] egress audit: puts_accepted=0 (0KB) subs=false"
            " | conn=2 +dg=1 +stream=1 +udp_tx=3KB +udp_rx=3KB"
            " | conn=beef +dg=2 +stream=5 +udp_tx=2KB +udp_rx=0KB");
}

TEST(EgressAudit, CountsConsecutiveShortWindowsAndNamesTheSecond) {
  Audit a;
  const std::string line_of_2 =
      "[front] streaming infeasible (2 consecutive windows): qurel accepted 10 puts (100KB) this window but total "
      "QUIC egress across all connections was only 10KB — samples are being dropped inside the session TX path "
      "(congestion drop, stalled link, or a dead connection)";
  EXPECT_EQ(a.window({conn(1, 10'000, 1)}, 10, 100'000), 1u);
  EXPECT_TRUE(a.lines(qurel::log::Level::error).empty()) << "one short window is not yet an error";
  EXPECT_EQ(a.window({conn(1, 20'000, 2)}, 10, 100'000), 2u);
  EXPECT_EQ(a.lines(qurel::log::Level::error), std::vector<std::string>{line_of_2});
  EXPECT_EQ(a.window({conn(1, 30'000, 3)}, 10, 100'000), 3u);
  EXPECT_EQ(a.count(qurel::log::Level::error, "(3 consecutive windows)"), 1u);

  struct Row {
    const char* name;
    std::uint64_t puts;
    bool subs;
    std::uint64_t tx;
  };
  for (const Row& row : {Row{"no subscribers", 10, false, 1}, Row{"no puts", 0, true, 1},
                         Row{"exactly half the accepted bytes left", 10, true, 50'000}}) {
    Audit b;
    ASSERT_EQ(b.window({conn(1, 1, 1)}, 10, 100'000), 1u);
    EXPECT_EQ(b.window({conn(1, 1 + row.tx, 2)}, row.puts, 100'000, row.subs), 0u) << row.name;
    EXPECT_TRUE(b.lines(qurel::log::Level::error).empty()) << row.name;
    EXPECT_EQ(b.window({conn(1, 2 + row.tx, 3)}, 10, 100'000), 1u) << row.name << ": the count started over";
  }
}

TEST(EgressAudit, RelayUnreachableAfterTenSilentSecondsUntilBytesArrive) {
  Audit a;
  const auto unreachable = [&] { return a.count(qurel::log::Level::error, "RELAY UNREACHABLE"); };
  a.window({conn(1, 1'000, 500)}, 1, 1'000);
  // From here nothing is received: the silence starts at the first window that sees it.
  a.window({conn(1, 2'000, 500)}, 1, 1'000);
  a.now += 9'999ms;
  a.window({conn(1, 3'000, 500)}, 1, 1'000);
  EXPECT_EQ(unreachable(), 0u) << "9 whole seconds";
  a.now += 1ms;
  a.window({conn(1, 4'000, 500)}, 1, 1'000);
  ASSERT_EQ(unreachable(), 1u);
  EXPECT_EQ(a.lines(qurel::log::Level::error).back(),
            "[front] RELAY UNREACHABLE: no UDP bytes received from the relay on any QUIC connection for 10s while "
            "publishing — uplink is down or outbound UDP to the relay is blocked. Nothing published in this period "
            "can have reached viewers.");
  a.now += 2'500ms;
  a.window({conn(1, 5'000, 500)}, 0, 0, false);
  EXPECT_EQ(unreachable(), 2u) << "repeated at every report, whatever was published";
  EXPECT_EQ(a.count(qurel::log::Level::error, "for 12s while"), 1u);
  // One window with received bytes clears it; the next silence starts from zero.
  a.window({conn(1, 6'000, 501)}, 1, 1'000);
  a.now += 5s;
  a.window({conn(1, 7'000, 501)}, 1, 1'000);
  a.now += 5s;
  a.window({conn(1, 8'000, 501)}, 1, 1'000);
  EXPECT_EQ(unreachable(), 2u);
}

TEST(EgressAudit, DatagramsOnStreamsWarnedOnceWhenEgressIsFeasible) {
  Audit a;
  const auto warnings = [&] { return a.lines(qurel::log::Level::warn); };
  a.window({conn(1, 100, 1, 0, 30)}, 10, 100'000, true, true);
  EXPECT_TRUE(warnings().empty()) << "short egress: no verdict on the streams";
  a.window({conn(1, 100'000, 2, 5, 40)}, 10, 100'000, true, true);
  EXPECT_TRUE(warnings().empty()) << "datagram frames left";
  a.window({conn(1, 100'000, 2, 5, 40)}, 10, 100'000, true, false);
  EXPECT_TRUE(warnings().empty()) << "not in datagram mode";
  a.window({conn(1, 200'000, 3, 5, 52)}, 10, 100'000, true, true);
  EXPECT_EQ(warnings(), std::vector<std::string>{
                            "[front] datagram-mode chunks are riding reliable QUIC streams (+stream=12 this window, "
                            "+dg=0): the session link did not negotiate mixed_rel=auto. Video will work but loses "
                            "drop-on-congestion latency behavior."});
  a.window({conn(1, 300'000, 4, 5, 60)}, 10, 100'000, true, true);
  EXPECT_EQ(warnings().size(), 1u) << "never again";
}

TEST(EgressAudit, EgressRatioOfTheLastWindow) {
  Audit a;
  EXPECT_EQ(a.audit.last_egress_ratio(), 1.0) << "before any report";
  a.window({conn(1, 400, 1), conn(2, 0, 1)}, 3, 1'000);
  EXPECT_DOUBLE_EQ(a.audit.last_egress_ratio(), 0.4);
  a.window({conn(1, 2'400, 2), conn(2, 500, 2)}, 3, 1'000);
  EXPECT_DOUBLE_EQ(a.audit.last_egress_ratio(), 2.5);
  a.window({conn(1, 2'400, 3)}, 0, 0);
  EXPECT_EQ(a.audit.last_egress_ratio(), 1.0) << "without puts";
}

}  // namespace
}  // namespace egress_audit_test
