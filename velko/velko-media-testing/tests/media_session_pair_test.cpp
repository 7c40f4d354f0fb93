#include <velko/media_testing/media_session_pair.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/links/quic/quic_stats.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::media_testing {
namespace {

using namespace std::chrono_literals;

struct PairRow {
  const char* name;
  MediaLink link;
  bool through_relay;
  double loss;  // Bernoulli, both ways, set once the pair is up
  friend void PrintTo(const PairRow& row, std::ostream* out) { *out << row.name; }
};

class MediaSessionPairPuts : public ::testing::TestWithParam<PairRow> {};

// The robot puts numbered messages, reliable ones, then a marker until the operator sees it:
// over QUIC's streams everything arrives in order whatever the loss; over UDP a lossy path
// loses some.
TEST_P(MediaSessionPairPuts, CarryTheRobotsPutsToTheOperator) {
  const PairRow& row = GetParam();
  MediaSessionPair pair({.link = row.link, .through_relay = row.through_relay, .relay_seed = 11});
  ASSERT_EQ(pair.relay() != nullptr, row.through_relay);
  EXPECT_EQ(pair.operator_core().prefix(), "velko/org/");
  const std::string key = std::string("velko/org/robot/test/") + row.name;
  auto subscriber = pair.operator_side().declare_subscriber(qurel::KeyExpr::try_from(key)).wait();
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair.robot(), key));
  if (row.loss > 0) pair.relay()->set_both(Impairment{.loss = LossModel::bernoulli(row.loss)});

  auto publisher = pair.robot().declare_publisher(qurel::KeyExpr::try_from(key)).wait();
  ASSERT_TRUE(publisher);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(publisher->put(qurel::QBytes(std::to_string(i))).wait());
  std::vector<int> got;
  bool marker = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!marker && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(publisher->put(qurel::QBytes("end")).wait());
    while (auto sample = subscriber->handler()->recv_for(20ms)) {
      if (!*sample) break;
      const auto payload = (*sample)->payload.to_bytes();
      const std::string text(payload.bytes().begin(), payload.bytes().end());
      if (text == "end") {
        marker = true;
      } else if (!marker) {
        got.push_back(std::stoi(text));
      }
    }
  }
  ASSERT_TRUE(marker);
  const bool reliable = row.link == MediaLink::quic_mixed || row.loss == 0;
  if (reliable) {
    std::vector<int> all(kCount);
    for (int i = 0; i < kCount; ++i) all[i] = i;
    EXPECT_EQ(got, all);
  } else {
    EXPECT_LT(got.size(), static_cast<std::size_t>(kCount));
    EXPECT_GT(got.size(), static_cast<std::size_t>(kCount / 2));
  }
  if (row.loss > 0) {
    EXPECT_GT(pair.relay()->counters(Direction::to_target).dropped, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, MediaSessionPairPuts,
    ::testing::Values(PairRow{"quic_direct", MediaLink::quic_mixed, false, 0},
                      PairRow{"quic_relay", MediaLink::quic_mixed, true, 0},
                      PairRow{"quic_relay_lossy", MediaLink::quic_mixed, true, 0.1},
                      PairRow{"udp_direct", MediaLink::udp, false, 0}, PairRow{"udp_relay", MediaLink::udp, true, 0},
                      PairRow{"udp_relay_lossy", MediaLink::udp, true, 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaSessionPair, TheRobotsQuicConnectionIsMixedAndPublishesItsPathMtu) {
  MediaSessionPair pair;
  ASSERT_TRUE(qurel::test_support::eventually([] {
    for (const qurel::links::QuicStats& stats : qurel::links::stats::snapshot_all()) {
      if (stats.is_mixed_rel && stats.is_multistream && stats.current_mtu > 0) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace velko::media_testing
