#include <qurel/log/capture_sink.hpp>
#include <qurel/shm/posix_shm_segment.hpp>
#include <qurel/transport/internal/shm/auth_segment.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qurel::transport {
namespace {

// A segment laid out by hand, as a peer might write it.
std::shared_ptr<qurel::shm::PosixShmSegment> peer_segment(std::size_t len, const std::vector<std::uint64_t>& words) {
  auto segment = qurel::shm::PosixShmSegment::create(len);
  EXPECT_TRUE(segment) << segment.error();
  std::memcpy((*segment)->address(), words.data(), std::min(len, words.size() * sizeof(std::uint64_t)));
  return *segment;
}

class ShmAuthTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("qurel_transport::shm=trace"); }
  void TearDown() override { log::reload_filter_from_env(); }

  log::CaptureSink log_;
};

TEST_F(ShmAuthTest, AnAuthSegmentIs24BytesPlus8PerProtocolAndAPeerReadsItBack) {
  struct Case {
    std::vector<std::uint32_t> protocols;
    std::size_t len;
  };
  for (const auto& c : {Case{{0}, 32}, Case{{0, 7}, 40}}) {
    auto auth = AuthUnicast::create(c.protocols);
    ASSERT_TRUE(auth) << auth.error();
    auto seen = AuthSegment::open(auth->id());  // as the peer opens it
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->len(), c.len);
    EXPECT_EQ(seen->protocols(), c.protocols);
    EXPECT_EQ(seen->challenge(), auth->challenge());
    EXPECT_EQ(seen->version(), 1u);
    EXPECT_TRUE(seen->validate_challenge(auth->challenge(), "Shm extension - Recv OpenSyn."));
    auto config = TransportShmConfig::create(std::move(*seen));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->partner_protocols(), c.protocols);
  }
  auto other = AuthUnicast::create(std::vector<std::uint32_t>{0});
  auto again = AuthUnicast::create(std::vector<std::uint32_t>{0});
  ASSERT_TRUE(other && again);
  EXPECT_NE(other->challenge(), again->challenge());  // drawn afresh
}

TEST_F(ShmAuthTest, AWrongChallengeOrVersionIsRefusedWithItsDebugLine) {
  const std::uint64_t challenge = 0x0123456789ABCDEFull;
  auto wrong_version = peer_segment(24, {0, ~challenge, 2});
  AuthSegment segment(wrong_version);
  EXPECT_FALSE(segment.validate_challenge(challenge + 1, "Shm extension - Recv InitAck."));
  EXPECT_TRUE(log_.contains(fmt::format("Shm extension - Recv InitAck. Challenge mismatch: expected: {}, found in "
                                        "shm: {}.",
                                        challenge + 1, challenge)));
  EXPECT_FALSE(segment.validate_challenge(challenge, "Shm extension - Recv OpenSyn."));
  EXPECT_TRUE(log_.contains("Shm extension - Recv OpenSyn. Version mismatch: ours: 1, theirs: 2."));
}

TEST_F(ShmAuthTest, APeerSegmentTooShortOrCountingMoreIdsThanItHoldsIsRefused) {
  auto small = peer_segment(16, {0, 0});
  auto opened = AuthSegment::open(small->id());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "SHM auth segment is too small, maybe the other side is using an incompatible SHM version?");

  // 32 bytes hold one id; the count says a million.
  auto lying = peer_segment(32, {1000000, 0, 1, 0});
  auto segment = AuthSegment::open(lying->id());
  ASSERT_TRUE(segment) << segment.error();
  EXPECT_EQ(segment->protocols(), std::nullopt);
  EXPECT_EQ(TransportShmConfig::create(std::move(*segment)), std::nullopt);
  EXPECT_TRUE(log_.contains("lists 1000000 protocol ids but its 32 bytes hold at most 1"));

  // Ids repeated and wider than 32 bits: each kept once, low bits.
  auto repeated = peer_segment(48, {3, 0, 1, 5, 5, (std::uint64_t{1} << 32) | 9});
  auto config = TransportShmConfig::create(AuthSegment(repeated));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->partner_protocols(), (std::vector<std::uint32_t>{5, 9}));
  EXPECT_TRUE(config->supports_protocol(9));
  EXPECT_FALSE(config->supports_protocol(0));
  EXPECT_FALSE(MulticastTransportShmConfig().supports_protocol(0));
}

}  // namespace
}  // namespace qurel::transport
