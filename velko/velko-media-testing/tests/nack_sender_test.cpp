#include "media_test_sends.hpp"

#include <velko/media_testing/media_session_pair.hpp>
#include <velko/media_testing/nack_sender.hpp>

#include <velko/media_wire/nack.hpp>

#include <qurel/api/key_expr.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/test_support/eventually.hpp>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <variant>

namespace velko::media_testing {
namespace {

using namespace std::chrono_literals;
using Clock = NackTracker::Clock;
using Seqs = std::vector<std::uint64_t>;

TEST(NackTracker, AsksForAGapAfterTheHoldAtMostThreeTimesAndNotOnceItArrived) {
  const Clock::time_point t0{};
  NackTracker tracker(20ms, 3);
  tracker.on_received(1, t0);
  tracker.on_received(2, t0);
  tracker.on_received(5, t0);
  EXPECT_EQ(tracker.missing(), 2u);
  EXPECT_EQ(tracker.next_deadline(), t0 + 20ms);
  EXPECT_EQ(tracker.due(t0 + 19ms), Seqs{});
  EXPECT_EQ(tracker.due(t0 + 20ms), (Seqs{3, 4}));
  EXPECT_EQ(tracker.due(t0 + 30ms), Seqs{});  // one hold between asks
  tracker.on_received(4, t0 + 35ms);           // arrived late: never asked again
  EXPECT_EQ(tracker.due(t0 + 40ms), Seqs{3});
  EXPECT_EQ(tracker.due(t0 + 60ms), Seqs{3});
  EXPECT_EQ(tracker.due(t0 + 80ms), Seqs{});  // three asks, then given up
  EXPECT_EQ(tracker.missing(), 0u);
  EXPECT_EQ(tracker.next_deadline(), std::nullopt);
}

TEST(NackTracker, NeverAsksBeforeTheFirstSequenceAndBoundsAJump) {
  const Clock::time_point t0{};
  NackTracker tracker(20ms);
  tracker.on_received(100, t0);
  EXPECT_EQ(tracker.missing(), 0u);
  tracker.on_received(100 + 10'000, t0);
  EXPECT_EQ(tracker.missing(), 4096u);
  EXPECT_EQ(tracker.due(t0 + 20ms).front(), 100u + 10'000 - 4096);
}

TEST(NackMessages, WriteBothForms) {
  const Seqs seqs{7, 0x0102030405060708};
  const auto datagram = datagram_nacks(seqs);
  ASSERT_EQ(datagram.size(), 1u);
  EXPECT_EQ(media_wire::parse_nack(std::as_bytes(std::span(datagram[0]))), seqs);
  const auto pubsub = pubsub_nacks(seqs);
  ASSERT_EQ(pubsub.size(), 1u);
  const auto read = media_wire::parse_pubsub_nack(std::as_bytes(std::span(pubsub[0])));
  ASSERT_TRUE(std::holds_alternative<media_wire::NackSequences>(read));
  EXPECT_EQ(std::get<media_wire::NackSequences>(read).sequences, seqs);
  EXPECT_EQ(datagram_nacks(Seqs(70'000, 1)).size(), 2u);
}

// The robot publishes on a video key what a test chooses; the operator's NackSender reads it,
// and the robot's subscriber on the NACK key collects what it asks for.
struct NackRow {
  const char* name;
  NackMode mode;
  friend void PrintTo(const NackRow& row, std::ostream* out) { *out << row.name; }
};

class NackSenderOverSessions : public ::testing::TestWithParam<NackRow> {};

TEST_P(NackSenderOverSessions, AsksForExactlyTheSequencesWithheld) {
  const NackRow& row = GetParam();
  MediaSessionPair pair;
  const std::string key = std::string("velko/org/robot/video/nack-") + row.name;
  NackSender nacks(pair.operator_side(), key, {.mode = row.mode});
  auto asks = pair.robot().declare_subscriber(qurel::KeyExpr::try_from(key + "/nack")).wait();
  ASSERT_TRUE(asks);
  auto video = pair.robot().declare_publisher(qurel::KeyExpr::try_from(key)).wait();
  ASSERT_TRUE(video);
  ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair.robot(), key));
  ASSERT_TRUE(MediaSessionPair::wait_for_subscriber(pair.operator_side(), key + "/nack"));

  const std::set<std::uint64_t> withheld{5, 17, 18, 33};
  for (std::uint64_t seq = 1; seq <= 40; ++seq) {
    if (withheld.contains(seq)) continue;
    ASSERT_TRUE(video->put(row.mode == NackMode::datagram ? test::chunk(seq) : test::whole_frame(seq)).wait());
  }
  ASSERT_TRUE(qurel::test_support::eventually([&] { return nacks.asked().size() == 3 * withheld.size(); }));

  std::map<std::uint64_t, int> asked;
  int count = 0;
  while (count < static_cast<int>(3 * withheld.size())) {
    const auto sample = asks->handler()->recv_for(10s);
    ASSERT_TRUE(sample && *sample) << count << " sequences asked so far";
    const qurel::buffers::ContiguousBytes payload = (*sample)->payload.to_bytes();
    const auto bytes = std::as_bytes(payload.bytes());
    Seqs seqs;
    if (row.mode == NackMode::datagram) {
      seqs = media_wire::parse_nack(bytes).value();
    } else {
      seqs = std::get<media_wire::NackSequences>(media_wire::parse_pubsub_nack(bytes)).sequences;
    }
    for (const std::uint64_t seq : seqs) ++asked[seq], ++count;
  }
  EXPECT_EQ(asked, (std::map<std::uint64_t, int>{{5, 3}, {17, 3}, {18, 3}, {33, 3}}));
  EXPECT_EQ(nacks.messages_seen(), 40u - withheld.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, NackSenderOverSessions,
                         ::testing::Values(NackRow{"datagram", NackMode::datagram}, NackRow{"pubsub", NackMode::pubsub}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velko::media_testing
