#include <velko/core/internal/sync_core.hpp>
#include <velko/core/time_sync.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sync_core_test {
namespace {

using namespace std::chrono_literals;
using velko::core::RelayTimeHealth;
using velko::core::internal::FabricClock;
using velko::core::internal::parse_relay_health;
using velko::core::internal::Ping;
using velko::core::internal::SampleUpdate;
using velko::core::internal::SteadyClock;
using velko::core::internal::SyncCore;
namespace time_sync = velko::core::time_sync;

using Bytes = std::vector<std::uint8_t>;

// The relay's answer to `ping`: seq ‖ t0 (echoed, or `t0` when given) ‖ t1 ‖ t2 ‖ `health`.
Bytes answer(const Ping& ping, std::uint64_t t1, std::uint64_t t2, std::string health = {},
             std::optional<std::uint64_t> t0 = std::nullopt) {
  auto fields = *velko::core::internal::decode_ping(ping);
  if (t0) fields.t0_us = *t0;
  return velko::core::internal::encode_reply(fields, t1, t2, health);
}

std::uint64_t seq_of(const Ping& ping) { return velko::core::internal::decode_ping(ping)->seq; }
std::uint64_t t0_of(const Ping& ping) { return velko::core::internal::decode_ping(ping)->t0_us; }

// A SyncCore driven with made-up instants: the monotonic clock starts at `start_`, the wall
// clock at `wall_`; a reply `rtt` after its ping, the wall clock having moved by `rtt + skew`.
class Core : public ::testing::Test {
 protected:
  const SteadyClock::time_point start_ = SteadyClock::time_point(1000s);
  const std::uint64_t wall_ = 1'700'000'000'000'000;
  SyncCore core_;

  struct Sent {
    Ping ping;
    SteadyClock::time_point at;
    std::uint64_t t0;
  };
  Sent ping(SteadyClock::duration after_start) {
    const auto at = start_ + after_start;
    const std::uint64_t t0 = wall_ + static_cast<std::uint64_t>(after_start / 1us);
    return Sent{core_.on_tick(t0, at), at, t0};
  }
  // The reply to `sent` taken `rtt` later, from a relay 500 µs ahead.
  std::optional<SampleUpdate> reply(const Sent& sent, SteadyClock::duration rtt, std::int64_t skew_us = 0,
                                    std::string health = {}) {
    const std::uint64_t rtt_us = static_cast<std::uint64_t>(rtt / 1us);
    const std::uint64_t t3 = sent.t0 + rtt_us + static_cast<std::uint64_t>(skew_us);
    return core_.on_reply(answer(sent.ping, sent.t0 + 500 + rtt_us / 2, sent.t0 + 500 + rtt_us / 2, health),
                          sent.at + rtt, t3);
  }
};

TEST_F(Core, APingCarriesItsSequenceNumberAndWallClockTime) {
  const Sent first = ping(0s);
  const Sent second = ping(1s);
  EXPECT_EQ(seq_of(first.ping), 1u);
  EXPECT_EQ(seq_of(second.ping), 2u);
  EXPECT_EQ(t0_of(second.ping), wall_ + 1'000'000);
}

TEST_F(Core, AnAcceptedReplyGivesTheOffsetAndAnchorsAtItsReceipt) {
  const Sent sent = ping(0s);
  // t0 = wall, t1 = wall + 600, t2 = wall + 700, t3 = wall + 200: offset 550.
  const auto update = core_.on_reply(answer(sent.ping, wall_ + 600, wall_ + 700), sent.at + 200us, wall_ + 200);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->best_offset_us, 550);
  EXPECT_EQ(update->best_rtt_us, 200);
  EXPECT_EQ(update->anchor_fabric_us, wall_ + 200 + 550);
  EXPECT_EQ(update->anchor_at, sent.at + 200us);
  EXPECT_EQ(update->sample_count, 1u);
  EXPECT_EQ(update->relay_health, std::nullopt);
}

TEST_F(Core, RefusesRepliesThatTheChecksDoNotPass) {
  const Sent sent = ping(0s);
  Bytes short_reply = answer(sent.ping, wall_, wall_);
  short_reply.resize(31);
  Ping unknown = sent.ping;
  unknown[7] = 99;  // a sequence number never sent
  struct Row {
    const char* name;
    Bytes bytes;
    SteadyClock::duration rtt;
    std::int64_t skew_us;
    bool accepted;
  };
  const Row rows[] = {
      {"31 bytes", short_reply, 1ms, 0, false},
      {"another t0", answer(sent.ping, wall_, wall_, {}, sent.t0 + 1), 1ms, 0, false},
      {"an unknown sequence number", answer(unknown, wall_, wall_), 1ms, 0, false},
      {"a round trip of 0 µs", answer(sent.ping, wall_, wall_), 999ns, 0, false},
      {"wall clock 50,001 µs ahead of the monotonic one", answer(sent.ping, wall_, wall_), 1ms, 50001, false},
      {"wall clock 50,001 µs behind", answer(sent.ping, wall_, wall_), 1ms, -50001, false},
      {"wall clock 50,000 µs ahead", answer(sent.ping, wall_, wall_), 1ms, 50000, true},
      {"wall clock 50,000 µs behind", answer(sent.ping, wall_, wall_), 2ms, -50000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t rtt_us = static_cast<std::uint64_t>(row.rtt / 1us);
    const auto update = core_.on_reply(row.bytes, sent.at + row.rtt,
                                       sent.t0 + rtt_us + static_cast<std::uint64_t>(row.skew_us));
    EXPECT_EQ(update.has_value(), row.accepted);
  }
}

TEST_F(Core, EveryMatchingReplyWithinThePingsLifeIsASample) {
  const Sent sent = ping(0s);
  ASSERT_TRUE(reply(sent, 3ms));
  const auto second = reply(sent, 4ms);  // a second replier
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sample_count, 2u);
  EXPECT_EQ(second->best_rtt_us, 3000);
}

TEST_F(Core, APingPendingExactlyFiveSecondsStaysAndOneNanosecondMoreGoes) {
  const Sent old = ping(0s);
  ping(5s);
  EXPECT_EQ(core_.pending(), 2u);
  EXPECT_TRUE(reply(old, 5s));
  ping(5s + 1ns);
  EXPECT_EQ(core_.pending(), 2u);
  EXPECT_FALSE(reply(old, 5s + 2ns));
}

TEST_F(Core, AFullWindowRejectsAWorseSampleAndDropsItsWorstForABetterOne) {
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(reply(ping(std::chrono::milliseconds(10 * i)), std::chrono::microseconds(100 * i)));
  ASSERT_EQ(core_.window().size(), 16u);
  const auto worse = reply(ping(1s), 2ms);
  ASSERT_TRUE(worse);
  EXPECT_EQ(worse->sample_count, 16u);
  EXPECT_EQ(core_.window().back().rtt_us, 1600);
  const auto better = reply(ping(2s), 50us);
  ASSERT_TRUE(better);
  EXPECT_EQ(better->best_rtt_us, 50);
  EXPECT_EQ(core_.window().size(), 16u);
  EXPECT_EQ(core_.window().back().rtt_us, 1500);
  // Equal round-trip times sit next to each other, the newer after.
  ASSERT_TRUE(reply(ping(3s), 50us, 0, R"({"region":"newer"})"));
  EXPECT_EQ(core_.window()[0].health, std::nullopt);
  EXPECT_EQ(core_.window()[1].health->region, "newer");
}

TEST_F(Core, SamplesOlderThanAMinuteLeaveOnlyWhenTheNextOneComes) {
  const Sent first = ping(0s);
  ASSERT_TRUE(reply(first, 1ms));  // received at start + 1 ms
  const Sent at_minute = ping(60s);
  const auto kept = reply(at_minute, 1ms);  // exactly 60 s after the first
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->sample_count, 2u);
  const Sent later = ping(60s + 1ns);
  const auto dropped = reply(later, 1ms);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->sample_count, 2u);
  EXPECT_EQ(core_.window().front().at, at_minute.at + 1ms);
}

TEST_F(Core, ThreeFailuresInARowEndRelayModeForGood) {
  const Sent sent = ping(0s);
  Bytes short_reply = answer(sent.ping, wall_, wall_);
  short_reply.resize(31);
  // Any bytes reset the count, even bytes that are then ignored.
  for (int round = 0; round < 5; ++round) {
    EXPECT_FALSE(core_.on_failure());
    EXPECT_FALSE(core_.on_failure());
    EXPECT_FALSE(core_.on_reply(short_reply, sent.at + 1ms, sent.t0 + 1000));
  }
  EXPECT_TRUE(core_.relay_mode());
  EXPECT_FALSE(core_.on_failure());
  EXPECT_FALSE(core_.on_failure());
  EXPECT_TRUE(core_.on_failure());
  EXPECT_FALSE(core_.relay_mode());
  EXPECT_FALSE(core_.on_failure());
  EXPECT_FALSE(core_.relay_mode());
}

TEST_F(Core, TheSilentRelayWarningComesOnceAfterTenQueriesWithoutAnswer) {
  const Sent sent = ping(0s);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(core_.on_no_answer());
  (void)core_.on_reply(Bytes{1, 2, 3}, sent.at + 1ms, sent.t0);  // bytes reset the count
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(core_.on_no_answer());
  EXPECT_FALSE(core_.on_failure());  // and so does a failure
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(core_.on_no_answer());
  EXPECT_TRUE(core_.on_no_answer());
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(core_.on_no_answer());
  EXPECT_TRUE(core_.relay_mode());
}

TEST(OffsetEstimate, IsTheNtpOffsetTruncatedTowardZeroAndClamped) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(time_sync::estimate_offset_us(1000, 1600, 1700, 1200), 550);
  EXPECT_EQ(time_sync::estimate_offset_us(3, 0, 0, 0), -1);  // sums differ by -3
  EXPECT_EQ(time_sync::estimate_offset_us(0, 3, 0, 0), 1);
  EXPECT_EQ(time_sync::estimate_offset_us(0, max, max, 0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(time_sync::estimate_offset_us(max, 0, 0, max), std::numeric_limits<std::int64_t>::min());
}

TEST(RelayHealth, ReadsTheJsonAfterTheTimestampsAndIgnoresWhatDoesNotDecode) {
  const auto read = [](std::string text) { return parse_relay_health(Bytes(text.begin(), text.end())); };
  EXPECT_EQ(read(R"({"clock_synchronized":false})"), (RelayTimeHealth{.clock_synchronized = false}));
  EXPECT_EQ(read(R"({"clock_est_error_us":250,"other":[1]})"), (RelayTimeHealth{.clock_est_error_us = 250}));
  EXPECT_EQ(read(R"({"region":null,"uptime_ms":7,"pong_errors":0})"), (RelayTimeHealth{.uptime_ms = 7, .pong_errors = 0}));
  EXPECT_EQ(read(""), std::nullopt);
  EXPECT_EQ(read("{not json"), std::nullopt);
  EXPECT_EQ(read("[1]"), std::nullopt);
  EXPECT_EQ(read(R"({"uptime_ms":-1})"), std::nullopt);
}

TEST_F(Core, AReplyWhoseHealthDoesNotDecodeIsStillASample) {
  const auto update = reply(ping(0s), 1ms, 0, "{not json");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->relay_health, std::nullopt);
}

class Clock : public ::testing::Test {
 protected:
  const SteadyClock::time_point at_ = SteadyClock::time_point(5000s);
  const std::uint64_t wall_ = 1'700'000'000'000'000;
  const qurel::protocol::QurelIdProto id_ = qurel::protocol::QurelIdProto::rand();
  FabricClock clock_;

  void sample() {
    ASSERT_TRUE(clock_.apply(SampleUpdate{.best_rtt_us = 800,
                                          .best_offset_us = 2'500'000,
                                          .anchor_fabric_us = wall_ + 2'500'000,
                                          .anchor_at = at_,
                                          .relay_health = RelayTimeHealth{.clock_synchronized = false},
                                          .sample_count = 1}));
  }
};

TEST_F(Clock, BeforeTheFirstSampleFabricTimeIsTheWallClock) {
  EXPECT_EQ(clock_.fabric_now_us(at_, wall_), wall_);
  EXPECT_FALSE(clock_.synced(at_));
  EXPECT_EQ(clock_.timestamp(id_, at_, wall_), std::nullopt);
  const auto health = clock_.health(at_);
  EXPECT_FALSE(health.synced);
  EXPECT_FALSE(health.stale);
  EXPECT_EQ(health.offset_us, std::nullopt);
  EXPECT_EQ(health.last_sample_age, std::nullopt);
  EXPECT_EQ(health.relay, std::nullopt);
}

TEST_F(Clock, FabricTimeRunsOnTheMonotonicClockFromTheAnchor) {
  sample();
  EXPECT_FALSE(clock_.apply(SampleUpdate{.best_rtt_us = 800,
                                         .best_offset_us = 2'500'000,
                                         .anchor_fabric_us = wall_ + 2'500'000,
                                         .anchor_at = at_,
                                         .relay_health = RelayTimeHealth{.clock_synchronized = false},
                                         .sample_count = 1}));  // not the first any more
  EXPECT_EQ(clock_.fabric_now_us(at_ + 3s + 999ns, wall_), wall_ + 2'500'000 + 3'000'000);
  // The wall clock jumping an hour changes nothing.
  EXPECT_EQ(clock_.fabric_now_us(at_ + 3s, wall_ + 3'600'000'000), wall_ + 5'500'000);
  EXPECT_EQ(clock_.health(at_).relay, (RelayTimeHealth{.clock_synchronized = false}));
}

TEST_F(Clock, SyncedUpToFiveSecondsAfterTheLastSample) {
  sample();
  EXPECT_TRUE(clock_.synced(at_ + 5s));
  const auto fresh = clock_.timestamp(id_, at_ + 5s, wall_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, id_);
  EXPECT_EQ(fresh->time.to_unix_us(), clock_.fabric_now_us(at_ + 5s, wall_));
  EXPECT_EQ(clock_.health(at_ + 5s).rtt_us, 800);
  EXPECT_FALSE(clock_.synced(at_ + 5s + 1ns));
  EXPECT_EQ(clock_.timestamp(id_, at_ + 5s + 1ns, wall_ + 3'600'000'000), std::nullopt);
  EXPECT_EQ(clock_.fabric_now_us(at_ + 7s, wall_ + 3'600'000'000), wall_ + 9'500'000);  // still advancing
  const auto stale = clock_.health(at_ + 6s);
  EXPECT_FALSE(stale.synced);
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(stale.offset_us, 2'500'000);
  EXPECT_EQ(stale.rtt_us, std::nullopt);
  EXPECT_EQ(stale.last_sample_age, 6s);
  EXPECT_EQ(stale.sample_count, 1u);
}

}  // namespace
}  // namespace sync_core_test
