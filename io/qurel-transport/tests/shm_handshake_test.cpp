// The shared-memory extension through the in-memory handshake, with two managers' auth
// segments in one process.
#include <qurel/buffers/qbuf.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/shm/posix_shm_segment.hpp>
#include <qurel/transport/internal/shm/auth_segment.hpp>
#include <qurel/transport/internal/unicast/establishment/cookie.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/shm.hpp>
#include <qurel/transport_test/handshake.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace qurel;
using transport::AuthUnicast;
using transport::establishment::Qurel080Cookie;
using transport::establishment::ext::shm::decode_init_ack;
using transport::establishment::ext::shm::encode_init_ack;
using transport::establishment::ext::shm::InitAck;
using transport_test::HandshakeHooks;
using transport_test::HandshakeSide;
using transport_test::make_side;
using transport_test::run_handshake;
using Protocols = std::vector<std::uint32_t>;

std::shared_ptr<const AuthUnicast> auth_segment(const Protocols& protocols) {
  return std::make_shared<const AuthUnicast>(AuthUnicast::create(protocols).value());
}

// An InitSyn naming segment `id` as the opener's.
HandshakeHooks init_syn_naming(std::uint32_t id) {
  return {.init_syn = [id](message::InitSyn& m) {
    m.ext_shm = message::ExtQBuf{buffers::QBuf::copy_of(std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(id | 0x80), static_cast<std::uint8_t>((id >> 7) | 0x80),
        static_cast<std::uint8_t>((id >> 14) | 0x80), static_cast<std::uint8_t>((id >> 21) | 0x80),
        static_cast<std::uint8_t>(id >> 28)})};
  }};
}

class ShmHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("qurel::transport::establishment::shm=trace,qurel_transport::shm=trace");
    opener_.shm = auth_segment({0});
    acceptor_.shm = auth_segment({0, 7});
  }
  void TearDown() override { log::reload_filter_from_env(); }

  void expect_no_shm(const transport_test::HandshakeResult& result) {
    ASSERT_TRUE(result.ok()) << "shared memory never fails a handshake: " << result.error();
    EXPECT_FALSE(result.opener->shm.has_value());
    EXPECT_FALSE(result.acceptor->shm.has_value());
  }

  log::CaptureSink log_;
  HandshakeSide opener_ = make_side(1);
  HandshakeSide acceptor_ = make_side(2);
};

TEST_F(ShmHandshake, BothSidesEndWithSharedMemoryAndEachOthersProtocols) {
  const auto result = run_handshake(opener_, acceptor_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result.init_syn->ext_shm && result.init_ack->ext_shm && result.open_syn->ext_shm);
  ASSERT_TRUE(result.open_ack->ext_shm.has_value());
  EXPECT_EQ(result.open_ack->ext_shm->value, 1u);
  ASSERT_TRUE(result.opener->shm.has_value());
  ASSERT_TRUE(result.acceptor->shm.has_value());
  EXPECT_EQ(result.opener->shm->partner_protocols(), (Protocols{0, 7}));
  EXPECT_EQ(result.acceptor->shm->partner_protocols(), (Protocols{0}));
  // The acceptor's cookie says "not yet": it learns that the opener mapped its segment only
  // from OpenSyn.
  auto cookie = Qurel080Cookie(acceptor_.cipher).read(result.init_ack->cookie.bytes());
  ASSERT_TRUE(cookie.has_value());
  EXPECT_FALSE(cookie->ext_shm);
}

TEST_F(ShmHandshake, AWrongChallengeInInitAckLeavesItOffOnBothSides) {
  const auto result = run_handshake(opener_, acceptor_, {.init_ack = [](message::InitAck& m) {
                                                           auto body = decode_init_ack(m.ext_shm->value).value();
                                                           body.challenge += 1;
                                                           m.ext_shm = message::ExtQBuf{encode_init_ack(body)};
                                                         }});
  expect_no_shm(result);
  EXPECT_TRUE(log_.contains("Shm extension - Recv InitAck. Challenge mismatch"));
  EXPECT_FALSE(result.open_syn->ext_shm.has_value()) << "the opener does not answer a challenge it refused";
  EXPECT_FALSE(result.open_ack->ext_shm.has_value());
}

TEST_F(ShmHandshake, AWrongChallengeInOpenSynLeavesItOffOnBothSides) {
  const auto result = run_handshake(opener_, acceptor_, {.open_syn = [](message::OpenSyn& m) { m.ext_shm->value ^= 1; }});
  expect_no_shm(result);
  EXPECT_TRUE(log_.contains("Shm extension - Recv OpenSyn. Challenge mismatch"));
}

TEST_F(ShmHandshake, AnOpenAckValueOtherThanOneLeavesItOffOnTheOpener) {
  const auto result = run_handshake(opener_, acceptor_, {.open_ack = [](message::OpenAck& m) { m.ext_shm->value = 2; }});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result.opener->shm.has_value());
  EXPECT_TRUE(result.acceptor->shm.has_value()) << "the acceptor validated the opener";
  EXPECT_TRUE(log_.contains("Shm extension - Recv OpenAck. Invalid value."));
}

TEST_F(ShmHandshake, SegmentsTheAcceptorCannotUseLeaveItOff) {
  auto small = qurel::shm::PosixShmSegment::create(16);
  ASSERT_TRUE(small.has_value()) << small.error();
  auto result = run_handshake(opener_, acceptor_, init_syn_naming((*small)->id()));
  expect_no_shm(result);
  EXPECT_FALSE(result.init_ack->ext_shm.has_value());
  EXPECT_TRUE(log_.contains(
      "Shm extension - Recv InitSyn. SHM auth segment is too small, maybe the other side is using an incompatible SHM "
      "version?"));

  std::uint32_t gone = 0;
  {
    auto removed = qurel::shm::PosixShmSegment::create(64);
    ASSERT_TRUE(removed.has_value());
    gone = (*removed)->id();
  }
  result = run_handshake(opener_, acceptor_, init_syn_naming(gone));
  expect_no_shm(result);
  EXPECT_FALSE(result.init_ack->ext_shm.has_value());
  EXPECT_TRUE(log_.contains("Shm extension - Recv InitSyn. Unable to open POSIX shm segment"));

  result = run_handshake(opener_, acceptor_, {.init_syn = [](message::InitSyn& m) {
                                                m.ext_shm = message::ExtQBuf{buffers::QBuf::copy_of(std::vector<std::uint8_t>{0x80})};
                                              }});
  expect_no_shm(result);
  EXPECT_TRUE(log_.contains("Shm extension - Recv InitSyn. Decoding error."));
}

TEST_F(ShmHandshake, ASideWithoutAContextTakesNoPart) {
  acceptor_.shm.reset();
  auto result = run_handshake(opener_, acceptor_);
  expect_no_shm(result);
  EXPECT_TRUE(result.init_syn->ext_shm.has_value());
  EXPECT_FALSE(result.init_ack->ext_shm || result.open_syn->ext_shm || result.open_ack->ext_shm);

  acceptor_.shm = auth_segment({0});
  opener_.shm.reset();
  result = run_handshake(opener_, acceptor_);
  expect_no_shm(result);
  EXPECT_FALSE(result.init_syn->ext_shm || result.init_ack->ext_shm || result.open_ack->ext_shm);
}

TEST(ShmInitAckBody, RoundTripsAndRefusesTruncationAndWideIds) {
  const InitAck body{0xFFFF'FFFF'FFFF'FFFFull, 0xFFFF'FFFFu};
  EXPECT_EQ(decode_init_ack(encode_init_ack(body)).value(), body);
  auto bytes = encode_init_ack(body).to_vec();
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode_init_ack(buffers::QBuf::copy_of(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut))))
        << cut;
  }
  // An id of 2^32 does not fit a segment id.
  const std::vector<std::uint8_t> wide{0x01, 0x80, 0x80, 0x80, 0x80, 0x10};
  EXPECT_FALSE(decode_init_ack(buffers::QBuf::copy_of(wide)).has_value());
}

}  // namespace
