#include <qurel/protocol/optional_debug.hpp>
#include <qurel/protocol/time_range.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace qurel::protocol;
using namespace std::chrono_literals;

TEST(NTP64, DurationsBecomeTruncatedFractions) {
  EXPECT_EQ(NTP64::from_duration(1500ms).as_u64(), (std::uint64_t{1} << 32) | 0x8000'0000);
  // 1 ns is 4.29 fraction units: truncated to 4.
  EXPECT_EQ(NTP64::from_duration(1ns).fraction(), 4u);
  EXPECT_EQ(NTP64::from_duration(999'999'999ns).fraction(), 0xFFFF'FFFBu);
  EXPECT_EQ(NTP64::from_duration(-5s).as_u64(), 0u);
  EXPECT_EQ(NTP64::from_unix_us(1'700'000'000'250'000), NTP64::from_duration(1'700'000'000'250'000us));
  EXPECT_EQ(NTP64::from_unix_us(1'700'000'000'250'000).seconds(), 1'700'000'000u);
}

TEST(NTP64, FractionsBecomeNanosecondsRoundedUp) {
  struct Case {
    std::uint64_t ntp64;
    NTP64::SecsNanos expected;
  };
  const Case cases[] = {
      {0, {0, 0}},
      {1, {0, 1}},                                      // 0.23 ns rounds up
      {0x8000'0000, {0, 500'000'000}},                  // exact
      {(std::uint64_t{5} << 32) | 0xFFFF'FFFF, {6, 0}},  // ceiling reaches 10^9: carried
      {(std::uint64_t{5} << 32) | 0xFFFF'FFFB, {5, 999'999'999}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NTP64(c.ntp64).to_secs_nanos(), c.expected) << std::hex << c.ntp64;
  }
  EXPECT_EQ(NTP64((std::uint64_t{5} << 32) | 0xFFFF'FFFF).to_unix_us(), 6'000'000u);
  EXPECT_EQ(NTP64((std::uint64_t{5} << 32) | 0xFFFF'FFFF).to_duration(), 6s);
}

TEST(NTP64, MicrosecondsSurviveTheRoundTrip) {
  for (std::uint64_t us : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{999'999}, std::uint64_t{1'000'000},
                           std::uint64_t{1'700'000'000'123'456}, std::uint64_t{4'294'967'295'999'999}}) {
    EXPECT_EQ(NTP64::from_unix_us(us).to_unix_us(), us);
  }
  for (std::uint64_t ns = 0; ns < 1'000'000'000; ns += 7'654'321) {
    EXPECT_EQ(NTP64::from_duration(std::chrono::nanoseconds(ns)).to_duration().count(), static_cast<std::int64_t>(ns));
  }
}

TEST(Timestamp, OrdersByTimeThenByIdBytes) {
  const auto a = *QurelIdProto::from_str("100");
  const auto b = *QurelIdProto::from_str("2");
  EXPECT_LT((Timestamp{NTP64(1), b}), (Timestamp{NTP64(2), a}));
  EXPECT_LT((Timestamp{NTP64(5), a}), (Timestamp{NTP64(5), b}));
  EXPECT_EQ(fmt::format("{}", Timestamp{NTP64(42), b}), "42/2");
  EXPECT_EQ(fmt::format("{}", optional_debug(std::optional<Timestamp>())), "None");
  EXPECT_EQ(fmt::format("{}", optional_debug(std::optional<Timestamp>(Timestamp{NTP64(7), a}))), "Some(7/100)");
}

SystemTime at(std::string_view rfc3339) {
  auto r = TimeRange::from_str(fmt::format("[{}..]", rfc3339));
  EXPECT_TRUE(r.has_value()) << rfc3339;
  return r->start.expr.instant;
}

TEST(TimeRange, ReadsInstantsAndRelativeBounds) {
  EXPECT_EQ(at("1970-01-01T00:00:00Z").time_since_epoch(), 0ns);
  EXPECT_EQ(at("2024-02-29T12:30:15.25Z").time_since_epoch(), 1'709'209'815'250'000'000ns);
  EXPECT_EQ(at("2024-02-29T14:30:15.25+02:00"), at("2024-02-29T12:30:15.25Z"));

  const SystemTime now = at("2024-05-01T10:00:00Z");
  auto last_hour = TimeRange::from_str("[now(-1h)..now()]");
  ASSERT_TRUE(last_hour.has_value());
  EXPECT_TRUE(last_hour->contains(now - 1h, now));
  EXPECT_TRUE(last_hour->contains(now, now));
  EXPECT_FALSE(last_hour->contains(now - 61min, now));
  EXPECT_FALSE(last_hour->contains(now + 1ns, now));

  auto open_exclusive = TimeRange::from_str("]now(-1.5m)..[");
  ASSERT_TRUE(open_exclusive.has_value());
  EXPECT_FALSE(open_exclusive->contains(now - 90s, now));
  EXPECT_TRUE(open_exclusive->contains(now + 1000h, now));

  auto up_to = TimeRange::from_str("[..2024-05-01T10:00:00Z[");
  ASSERT_TRUE(up_to.has_value());
  EXPECT_TRUE(up_to->contains(now - 1ns, now));
  EXPECT_FALSE(up_to->contains(now, now));
}

TEST(TimeRange, RefusesMalformedRanges) {
  for (std::string_view bad : {"", "now()", "[now()]", "(now()..now())", "[now(5)..]", "[now(-1y)..]",
                               "[2024-02-30T00:00:00Z..]", "[2024-01-01T00:00:00..]", "[2024-01-01T25:00:00Z..]",
                               "[..yesterday]", "[now(999999999999w)..]"}) {
    auto r = TimeRange::from_str(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with(fmt::format("Invalid time range `{}`: ", bad))) << r.error().message();
  }
}

TEST(TimeRange, IsLookedUpFromTheTimeParameter) {
  EXPECT_FALSE(time_range(Parameters::from("a=1;_anyke")).has_value());
  const auto bad = time_range(Parameters::from("_time=garbage"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value());
  const auto good = time_range(Parameters::from("x;_time=[now(-10s)..]"));
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->start.expr.offset, -10s);
}

}  // namespace
