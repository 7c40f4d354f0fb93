#include <velko/auto_mode/judge.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::auto_mode {
namespace {

using namespace std::chrono_literals;
using track_settings::AutoConfig;

const Instant t0 = Instant{} + 1h;

// What a connection's counters do per sample.
struct Link {
  std::uint64_t rtt_us = 10'000;
  std::uint64_t sent = 100;  // packets
  std::uint64_t lost = 0;
  std::uint64_t congestion = 0;
  std::uint64_t tx = 10'000;  // bytes
  std::uint64_t rx = 5'000;
};
const Link good{};
const Link lossy_fast{.rtt_us = 10'000, .lost = 5};
const Link slow_clean{.rtt_us = 100'000};
const Link bad{.rtt_us = 100'000, .lost = 5, .congestion = 1};

// One connection's cumulative counters, starting at 0.
struct Feed {
  std::uint64_t connection = 7;
  Sample counters{};
  Sample next(const Link& link, Instant at) {
    Sample s = counters;
    s.rtt_us = link.rtt_us;
    s.at = at;
    counters.sent_packets += link.sent;
    counters.lost_packets += link.lost;
    counters.congestion_events += link.congestion;
    counters.udp_tx_bytes += link.tx;
    counters.udp_rx_bytes += link.rx;
    return s;
  }
};

// Drives a judge as the task does, keeping the wire mode it writes.
struct Drive {
  explicit Drive(AutoConfig settings = {}) : judge("robot/cam", settings, t0) {}

  Evaluation at(Feed& feed, const Link& link, Instant when) {
    Evaluation e = judge.evaluate(feed.connection, feed.next(link, when), mode, override_set);
    if (e.switched) mode = e.switched->to;
    return e;
  }
  // Samples every 50 ms from `from` up to `to` included; the evaluations.
  std::vector<Evaluation> run(Feed& feed, const Link& link, Instant from, Instant to) {
    std::vector<Evaluation> out;
    for (Instant t = from; t <= to; t += 50ms) out.push_back(at(feed, link, t));
    return out;
  }

  WireModeJudge judge;
  WireMode mode = WireMode::Reliable;
  bool override_set = false;
};

TEST(WireModeJudge, NoDecisionFromOneSampleOrFromLessThanHalfTheWindow) {
  Drive d;
  Feed f;
  const Evaluation one = d.at(f, bad, t0 + 10s);  // status would be due by now
  EXPECT_FALSE(one.decided);
  EXPECT_FALSE(one.status);
  for (const Evaluation& e : d.run(f, bad, t0 + 10s + 50ms, t0 + 12s + 450ms)) {
    EXPECT_FALSE(e.decided);
    EXPECT_FALSE(e.status);
  }
  EXPECT_TRUE(d.at(f, bad, t0 + 12s + 500ms).decided);  // 2.5 s: half the window
}

TEST(WireModeJudge, OneBadMeasureKeepsReliableAndBothGoDatagramAfterTheDwell) {
  struct Row {
    const char* name;
    Link link;
    PathIssue issue;
  };
  for (const Row& row : {Row{"loss alone", lossy_fast, PathIssue::none}, Row{"rtt alone", slow_clean, PathIssue::none},
                         Row{"both", bad, PathIssue::quic_loss_hol}}) {
    SCOPED_TRACE(row.name);
    Drive d;
    Feed f;
    for (const Evaluation& e : d.run(f, row.link, t0, t0 + 8s)) {
      if (e.decided) {
        EXPECT_EQ(e.issue, row.issue);
      }
    }
    if (row.issue == PathIssue::none) {
      EXPECT_EQ(d.mode, WireMode::Reliable);
    } else {
      EXPECT_EQ(d.mode, WireMode::Datagram);
    }
  }
}

TEST(WireModeJudge, TheSwitchComesAfterTheDwellWithItsLine) {
  Drive d;
  Feed f;
  std::vector<Evaluation> evaluations = d.run(f, bad, t0, t0 + 5s + 500ms);
  for (std::size_t k = 0; k + 1 < evaluations.size(); ++k) EXPECT_FALSE(evaluations[k].switched) << k;
  // First eligible at 2.5 s, switched 3 s later.
  const Evaluation& last = evaluations.back();
  ASSERT_TRUE(last.switched);
  EXPECT_FALSE(last.switched->warning());
  EXPECT_EQ(last.mode, WireMode::Reliable);  // recorded: the mode before the switch
  EXPECT_EQ(last.switched->text(), "[auto-mode robot/cam] Reliable → Datagram (rtt=100000us loss=5.00% cong=100 "
                                   "dwelled=3000ms)");
  EXPECT_EQ(d.mode, WireMode::Datagram);
}

TEST(WireModeJudge, OneReliableVerdictRestartsTheDwell) {
  // A 500 ms window with samples 300 ms apart holds two: each verdict is its last step's.
  Drive d(AutoConfig{.window_ms = 500, .dwell_to_datagram_ms = 1000, .dwell_to_reliable_ms = 1000});
  Feed f;
  const Link calm{.rtt_us = 100'000, .lost = 0};
  const std::vector<Link> steps{bad, bad, bad, calm, bad, bad, bad, bad, bad, bad};
  std::vector<bool> switched;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Evaluation e = d.at(f, steps[k], t0 + 300ms * static_cast<int>(k));
    switched.push_back(e.switched.has_value());
    if (e.switched) {
      EXPECT_EQ(e.switched->dwelled, 1200ms);
    }
  }
  // A sample carries the counters before its own step: the calm step is judged at k = 4, the
  // dwell starts again at k = 5 and holds 1.2 s at k = 9 (without the calm step: at k = 5).
  EXPECT_EQ(switched, (std::vector<bool>{false, false, false, false, false, false, false, false, false, true}));
}

TEST(WireModeJudge, AStarvedWindowGoesDatagramWhateverLossAndRttSay) {
  struct Row {
    std::uint64_t sent;
    bool starved;
  };
  for (const Row& row : {Row{60'000, true}, Row{49'999, false}}) {
    SCOPED_TRACE(row.sent);
    Drive d(AutoConfig{.dwell_to_datagram_ms = 100});
    const auto sample = [&](std::uint64_t tx, std::uint64_t rx, Instant at) {
      return Sample{.rtt_us = 1'000, .udp_tx_bytes = tx, .udp_rx_bytes = rx, .at = at};
    };
    EXPECT_FALSE(d.judge.evaluate(7, sample(0, 0, t0), d.mode, false).decided);
    const Evaluation first = d.judge.evaluate(7, sample(row.sent, 200, t0 + 3s), d.mode, false);
    ASSERT_TRUE(first.decided);
    EXPECT_EQ(first.measures.starved, row.starved);
    EXPECT_EQ(first.issue, row.starved ? PathIssue::quic_ack_starvation : PathIssue::none);
    const Evaluation second = d.judge.evaluate(7, sample(row.sent, 200, t0 + 3s + 100ms), d.mode, false);
    if (!row.starved) {
      EXPECT_FALSE(second.switched);
      continue;
    }
    ASSERT_TRUE(second.switched);
    EXPECT_TRUE(second.switched->warning());
    EXPECT_EQ(second.switched->text(),
              "[auto-mode robot/cam] Reliable → Datagram on ACK STARVATION: 60KB sent but only 0KB received this "
              "window while loss reads 0.00% — UDP return path is effectively silent. Switching to paced "
              "Datagram/ARQ; if throughput stays pinned at the floor, use protocol=\"tcp\" or fix the site's "
              "UDP/443 state tracking/firewall path.");
  }
}

TEST(WireModeJudge, TheBusiestConnectionIsJudgedAndASilentOneIsForgotten) {
  Drive d;
  Feed quiet{.connection = 1};
  Feed busy{.connection = 2};
  const Link small{.tx = 1'000};
  const Link large{.rtt_us = 100'000, .lost = 5, .tx = 2'000};
  Evaluation last;
  for (Instant t = t0; t <= t0 + 3s; t += 50ms) {
    last = d.at(quiet, small, t);
    last = d.at(busy, large, t);
  }
  EXPECT_EQ(last.measures.connection, 2u);
  EXPECT_EQ(last.issue, PathIssue::quic_loss_hol);
  // Only the quiet one goes on; the busy one's newest sample is from 3 s.
  for (Instant t = t0 + 3s + 50ms; t <= t0 + 13s; t += 50ms) d.at(quiet, small, t);
  EXPECT_TRUE(d.judge.windows().contains(2));  // exactly 10 s old stays
  d.at(quiet, small, t0 + 13s + 50ms);
  EXPECT_FALSE(d.judge.windows().contains(2));
}

TEST(WireModeJudge, WithTheOverrideSetNothingIsWrittenButAllIsRecorded) {
  Drive d;
  d.override_set = true;
  Feed f;
  std::optional<StatusReport> status;
  for (const Evaluation& e : d.run(f, bad, t0, t0 + 10s)) {
    EXPECT_FALSE(e.switched);
    if (e.decided) {
      EXPECT_EQ(e.issue, PathIssue::quic_loss_hol);
    }
    if (e.status) status = e.status;
  }
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->pending);
  EXPECT_TRUE(status->text().ends_with("candidate=None"));
  EXPECT_EQ(d.mode, WireMode::Reliable);
}

TEST(WireModeJudge, StatusLinesEveryFiveSecondsWithTheirFigures) {
  {
    Drive d;
    Feed f;
    std::vector<Evaluation> evaluations = d.run(f, good, t0, t0 + 5s);
    for (std::size_t k = 0; k + 1 < evaluations.size(); ++k) EXPECT_FALSE(evaluations[k].status);
    ASSERT_TRUE(evaluations.back().status);
    EXPECT_EQ(evaluations.back().status->text(),
              "[auto-mode robot/cam] mode=Reliable issue=none conn=7 rtt_avg=10000us raw_rtt=10000us loss=0.00% "
              "cong=0 raw_sent=10000 raw_lost=0 udp_tx=1000KB udp_rx=500KB samples=101 starved=false candidate=None");
    EXPECT_FALSE(d.at(f, good, t0 + 5s + 50ms).status);
  }
  {
    Drive d;
    Feed f;
    const Evaluation e = d.run(f, bad, t0, t0 + 5s).back();
    ASSERT_TRUE(e.status);
    EXPECT_EQ(e.status->text(),
              "[auto-mode robot/cam] mode=Reliable issue=quic_loss_hol conn=7 rtt_avg=100000us raw_rtt=100000us "
              "loss=5.00% cong=100 raw_sent=10000 raw_lost=500 udp_tx=1000KB udp_rx=500KB samples=101 starved=false "
              "candidate=Some((Datagram, 2500))");
  }
}

TEST(WireModeJudge, StartAndPresenceLines) {
  Drive d;
  EXPECT_EQ(d.judge.start_line(),
            "[auto-mode robot/cam] supervisor up — datagram only when rtt>=30ms AND loss>=1.00%; window=5000ms "
            "dwell_dgm=3000ms dwell_rel=30000ms");
  Feed f;
  d.run(f, bad, t0, t0 + 3s);
  ASSERT_FALSE(d.judge.windows().empty());
  const PresenceChange gone = d.judge.on_presence(false, false);
  EXPECT_TRUE(gone.reset_to_reliable);
  EXPECT_EQ(gone.line, "[auto-mode robot/cam] video subscribers=false — health window reset");
  EXPECT_TRUE(d.judge.windows().empty());
  EXPECT_FALSE(d.judge.on_presence(false, true).reset_to_reliable);
  EXPECT_FALSE(d.judge.on_presence(true, false).reset_to_reliable);
}

TEST(Window, KeepsASampleExactlyOneSpanOlderThanTheNewest) {
  Window w(100ms, 2);
  w.push(Sample{.rtt_us = 1, .at = t0});
  w.push(Sample{.rtt_us = 2, .at = t0 + 100ms});
  EXPECT_EQ(w.size(), 2u);
  w.push(Sample{.rtt_us = 3, .at = t0 + 101ms});  // grows past its room, drops the first
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w.oldest().rtt_us, 2u);
  EXPECT_EQ(w.newest().rtt_us, 3u);
  Window young(1h);
  young.push(Sample{.at = Instant{}});
  young.push(Sample{.at = Instant{} + 10ms});  // the clock is younger than the span: nothing cut
  EXPECT_EQ(young.size(), 2u);
}

}  // namespace
}  // namespace velko::auto_mode
