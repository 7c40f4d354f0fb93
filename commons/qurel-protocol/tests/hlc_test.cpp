#include <qurel/protocol/hlc.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

using qurel::protocol::NTP64;
using qurel::protocol::QurelIdProto;
using qurel::protocol::Timestamp;
using qurel::protocol::HLC;

// A clock the test moves by hand.
class FakeClock {
 public:
  void set(std::uint64_t ntp64) { now_.store(ntp64); }
  void advance(std::chrono::nanoseconds d) { now_.fetch_add(NTP64::from_duration(d).as_u64()); }
  std::uint64_t now() const { return now_.load(); }
  HLC::Clock clock() {
    return [this] { return NTP64(now_.load()); };
  }

 private:
  std::atomic<std::uint64_t> now_{NTP64::from_unix_us(1'700'000'000'000'000).as_u64() | 0x7};
};

class HlcTest : public ::testing::Test {
 protected:
  QurelIdProto id_ = *QurelIdProto::from_str("a1");
  FakeClock clock_;
  HLC hlc_{id_, HLC::kDefaultMaxDelta, clock_.clock()};

  Timestamp remote_at(std::uint64_t ntp64) { return Timestamp{NTP64(ntp64), *QurelIdProto::from_str("b2")}; }
};

TEST_F(HlcTest, StampsWithThePhysicalTimeAndCountsWhileItStalls) {
  const Timestamp first = hlc_.new_timestamp();
  EXPECT_EQ(first.id, id_);
  EXPECT_EQ(first.time.as_u64(), clock_.now() & ~HLC::kCounterMask);
  EXPECT_EQ(hlc_.new_timestamp().time.as_u64(), first.time.as_u64() + 1);

  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(hlc_.new_timestamp().time.as_u64(), clock_.now() & ~HLC::kCounterMask);

  // A clock that steps back does not make time go back.
  const Timestamp before = hlc_.new_timestamp();
  clock_.advance(std::chrono::seconds(-10));
  EXPECT_GT(hlc_.new_timestamp().time, before.time);
}

TEST_F(HlcTest, StaysStrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        seen[t].push_back(hlc_.new_timestamp().time.as_u64());
        if (t == 0 && i % 100 == 0) {
          clock_.advance(std::chrono::microseconds(1));
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::uint64_t> all;
  for (const auto& times : seen) {
    for (std::size_t i = 1; i < times.size(); ++i) {
      ASSERT_LT(times[i - 1], times[i]);
    }
    all.insert(times.begin(), times.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
}

TEST_F(HlcTest, AcceptsTimestampsWithinTheDriftAndIssuesLaterOnes) {
  const std::uint64_t limit = clock_.now() + NTP64::from_duration(HLC::kDefaultMaxDelta).as_u64();
  ASSERT_TRUE(hlc_.update_with_timestamp(remote_at(limit)).has_value());
  EXPECT_GT(hlc_.new_timestamp().time.as_u64(), limit);

  // Accepting an older timestamp does not move the clock back.
  ASSERT_TRUE(hlc_.update_with_timestamp(remote_at(1)).has_value());
  EXPECT_GT(hlc_.new_timestamp().time.as_u64(), limit);
}

TEST_F(HlcTest, RejectsATimestampBeyondTheDriftAndStaysUnchanged) {
  const std::uint64_t beyond = clock_.now() + NTP64::from_duration(HLC::kDefaultMaxDelta).as_u64() + 1;
  auto r = hlc_.update_with_timestamp(remote_at(beyond));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("b2"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("500ms"), std::string::npos) << r.error().message();
  EXPECT_LT(hlc_.new_timestamp().time.as_u64(), beyond);
}

TEST(Hlc, UsesTheSystemClockByDefault) {
  HLC hlc(QurelIdProto::rand());
  const auto before = NTP64::now().as_u64() & ~HLC::kCounterMask;
  const auto t = hlc.new_timestamp().time.as_u64();
  EXPECT_GE(t, before);
  EXPECT_LE(t, NTP64::now().as_u64() + 1);
}

}  // namespace
