#include "udp_end.hpp"

#include <velko/media_testing/impair_relay.hpp>

#include <qurel/test_support/child_process.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace velko::media_testing {
namespace {

using namespace std::chrono_literals;
using qurel::test_support::eventually;
using test::number_of;
using test::numbered;
using test::UdpEnd;

// A client, a target and a relay between them; datagrams go client → relay → target.
class RelayTest : public ::testing::Test {
 protected:
  // Sends `count` numbered datagrams through `relay` in bursts, each burst waited for, so that
  // nothing but the relay decides what is lost; the numbers that arrived, in arrival order.
  std::vector<std::uint64_t> pass(ImpairRelay& relay, std::uint64_t count, std::size_t size = 64) {
    std::vector<std::uint64_t> arrived;
    constexpr std::uint64_t kBurst = 200;
    for (std::uint64_t first = 0; first < count; first += kBurst) {
      const std::uint64_t last = std::min(count, first + kBurst);
      for (std::uint64_t n = first; n < last; ++n) client_.send_to(relay.port(), numbered(n, size));
      EXPECT_TRUE(eventually([&] { return relay.counters(Direction::to_target).in == last; }));
      drain(relay, arrived);
    }
    return arrived;
  }

  // Reads until the target holds every datagram the relay sent on.
  void drain(ImpairRelay& relay, std::vector<std::uint64_t>& arrived) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (arrived.size() < relay.counters(Direction::to_target).out || !relay_idle(relay)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the target got " << arrived.size() << " of " << relay.counters(Direction::to_target).out;
        return;
      }
      if (auto datagram = target_.receive(5ms)) arrived.push_back(number_of(datagram->first));
    }
  }

  // Everything that came has left or was dropped (nothing held, nothing delayed).
  static bool relay_idle(ImpairRelay& relay) {
    const DirectionCounters c = relay.counters(Direction::to_target);
    return c.out == c.in - c.dropped + c.duplicated;
  }

  // The numbers below `count` that never arrived.
  static std::vector<std::uint64_t> missing(const std::vector<std::uint64_t>& arrived, std::uint64_t count) {
    const std::set<std::uint64_t> seen(arrived.begin(), arrived.end());
    std::vector<std::uint64_t> out;
    for (std::uint64_t n = 0; n < count; ++n) {
      if (!seen.contains(n)) out.push_back(n);
    }
    return out;
  }

  UdpEnd client_;
  UdpEnd target_;
};

TEST_F(RelayTest, BernoulliLossIsNearItsRateAndTheSameSeedDropsTheSameDatagrams) {
  constexpr std::uint64_t kCount = 20'000;
  std::vector<std::vector<std::uint64_t>> lost;
  for (int run = 0; run < 2; ++run) {
    ImpairRelay relay(target_.port(), 77);
    relay.set(Direction::to_target, Impairment{.loss = LossModel::bernoulli(0.05)});
    lost.push_back(missing(pass(relay, kCount), kCount));
    EXPECT_EQ(relay.counters(Direction::to_target).dropped, lost.back().size());
  }
  const double rate = static_cast<double>(lost[0].size()) / kCount;
  EXPECT_NEAR(rate, 0.05, 0.006);
  EXPECT_EQ(lost[0], lost[1]);
}

TEST_F(RelayTest, GilbertElliottLosesInBurstsOfTheMeanLength) {
  constexpr std::uint64_t kCount = 20'000;
  ImpairRelay relay(target_.port(), 5);
  relay.set(Direction::to_target, Impairment{.loss = LossModel::bursts(0.05, 3.0)});
  const std::vector<std::uint64_t> lost = missing(pass(relay, kCount), kCount);
  std::size_t bursts = 0;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    if (i == 0 || lost[i] != lost[i - 1] + 1) ++bursts;
  }
  ASSERT_GT(bursts, 0u);
  EXPECT_NEAR(static_cast<double>(lost.size()) / kCount, 0.05, 0.007);
  EXPECT_NEAR(static_cast<double>(lost.size()) / static_cast<double>(bursts), 3.0, 0.3);
}

TEST_F(RelayTest, DelayAddsAtLeastTheConfiguredTime) {
  ImpairRelay relay(target_.port());
  relay.set(Direction::to_target, Impairment{.delay = 30ms, .jitter = 10ms});
  for (std::uint64_t n = 0; n < 10; ++n) {
    const auto sent = std::chrono::steady_clock::now();
    client_.send_to(relay.port(), numbered(n));
    const auto datagram = target_.receive(5s);
    ASSERT_TRUE(datagram);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 30ms);
    EXPECT_EQ(number_of(datagram->first), n);
  }
}

TEST_F(RelayTest, ReorderingAndDuplicationShowAtTheTarget) {
  constexpr std::uint64_t kCount = 2'000;
  ImpairRelay relay(target_.port(), 9);
  relay.set(Direction::to_target,
            Impairment{.reorder_probability = 0.05, .reorder_gap = 3, .duplicate_probability = 0.05});
  const std::vector<std::uint64_t> arrived = pass(relay, kCount);
  const DirectionCounters c = relay.counters(Direction::to_target);
  EXPECT_GT(c.reordered, 0u);
  EXPECT_GT(c.duplicated, 0u);
  EXPECT_EQ(arrived.size(), kCount + c.duplicated);
  EXPECT_TRUE(missing(arrived, kCount).empty());
  std::size_t out_of_order = 0;
  for (std::size_t i = 1; i < arrived.size(); ++i) {
    if (arrived[i] + 1 < arrived[i - 1]) ++out_of_order;  // a copy right after itself is in order
  }
  EXPECT_GT(out_of_order, 0u);
  std::vector<std::uint64_t> sorted = arrived;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.size() - static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin()),
            c.duplicated);
}

TEST_F(RelayTest, TheRateCapHolds) {
  constexpr std::uint64_t kRate = 200'000;  // bytes per second
  constexpr std::size_t kSize = 1000;
  constexpr std::uint64_t kCount = 300;
  ImpairRelay relay(target_.port());
  relay.set(Direction::to_target, Impairment{.rate_bytes_per_s = kRate, .burst_bytes = kSize});
  for (std::uint64_t n = 0; n < kCount; ++n) client_.send_to(relay.port(), numbered(n, kSize));
  std::optional<std::chrono::steady_clock::time_point> first;
  std::uint64_t got = 0;
  while (got < kCount) {
    const auto datagram = target_.receive(10s);
    ASSERT_TRUE(datagram) << got << " arrived";
    const auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    ++got;
    if (got == kCount) {
      // What left after the first datagram, over the time it took.
      const double seconds = std::chrono::duration<double>(now - *first).count();
      EXPECT_LE(static_cast<double>((kCount - 1) * kSize) / seconds, 1.1 * kRate);
    }
  }
}

TEST_F(RelayTest, RepliesTravelBackAndAPartitionDropsBothWays) {
  ImpairRelay relay(target_.port());
  client_.send_to(relay.port(), numbered(1));
  const auto request = target_.receive(5s);
  ASSERT_TRUE(request);
  target_.send_to(request->second, numbered(2));  // the relay's upstream socket for this client
  const auto reply = client_.receive(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(number_of(reply->first), 2u);
  EXPECT_EQ(reply->second, relay.port());

  relay.set_partitioned(true);
  client_.send_to(relay.port(), numbered(3));
  target_.send_to(request->second, numbered(4));
  ASSERT_TRUE(eventually([&] {
    return relay.counters(Direction::to_target).dropped == 1 && relay.counters(Direction::to_client).dropped == 1;
  }));
  EXPECT_FALSE(target_.receive(50ms));
  EXPECT_FALSE(client_.receive(50ms));
  relay.set_partitioned(false);
  client_.send_to(relay.port(), numbered(5));
  const auto after = target_.receive(5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(number_of(after->first), 5u);
}

TEST(RelayProgram, PrintsReadyForwardsAndReportsItsCountersWhenItsInputCloses) {
  UdpEnd client;
  UdpEnd target;
  qurel::test_support::ChildProcess relay(UDP_IMPAIR_RELAY,
                                          {"--target", std::to_string(target.port()), "--seed", "3", "--loss", "0.5"});
  ASSERT_TRUE(relay.started()) << relay.error();
  const auto ready = relay.read_line();
  ASSERT_TRUE(ready && ready->starts_with("ready "));
  const auto port = static_cast<std::uint16_t>(std::stoi(ready->substr(6)));
  for (std::uint64_t n = 0; n < 100; ++n) client.send_to(port, numbered(n));
  // The relay forwards what came at once: after the first arrival, a quiet second means the
  // rest was dropped.
  std::size_t got = target.receive(10s) ? 1 : 0;
  while (got > 0 && target.receive(1s)) ++got;
  EXPECT_GT(got, 20u);
  EXPECT_LT(got, 80u);
  const int status = relay.finish();
  const auto counters = relay.read_line();
  ASSERT_TRUE(counters);
  const std::string expected = R"("up":{"in":100,"dropped":)" + std::to_string(100 - got) + ",";
  EXPECT_NE(counters->find(expected), std::string::npos) << *counters;
  EXPECT_EQ(status, 0);
}

TEST(RelayProgram, RefusesBadArguments) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--loss", "0.5"},
                                               std::vector<std::string>{"--target", "9", "--loss", "1.5"},
                                               std::vector<std::string>{"--target", "9", "--frobnicate"}}) {
    qurel::test_support::ChildProcess relay(UDP_IMPAIR_RELAY, args);
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.wait_exit(), 2) << args.back();
  }
}

}  // namespace
}  // namespace velko::media_testing
