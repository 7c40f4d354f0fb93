// The multilink extension through the in-memory handshake.
#include <qurel/transport/internal/unicast/establishment/cookie.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/multilink.hpp>
#include <qurel/transport_test/handshake.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace qurel;
using transport::establishment::Qurel080Cookie;
using transport::establishment::ext::MultiLink;
using transport_test::HandshakeSide;
using transport_test::make_side;
using transport_test::run_handshake;

// Each manager makes its identity once; two of them serve every case here.
const MultiLink& identity(int which) {
  static const std::vector<MultiLink> identities{MultiLink::make(true).value(), MultiLink::make(true).value()};
  return identities.at(static_cast<std::size_t>(which));
}

crypto::QPublicKey public_key_of(const MultiLink& identity) {
  return identity.store()->try_read().value()->pub_key();
}

void allow_links(HandshakeSide& side, std::size_t max_links, int which) {
  side.max_links = max_links;
  side.multilink = max_links > 1 ? identity(which) : MultiLink::make(false).value();
}

TEST(MultiLink, IdentitiesAre2048BitKeysWithoutAKnownKeysCheck) {
  const auto store = identity(0).store()->try_read();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->pub_key().modulus_bits(), MultiLink::kKeyBits);
  EXPECT_EQ(MultiLink::kKeyBits, 2048u);
  EXPECT_FALSE((*store)->lookup().has_value());
  EXPECT_EQ(MultiLink::make(false).value().store(), nullptr);
}

TEST(MultiLink, MatrixOfMaxLinks) {
  struct Row {
    std::size_t opener;
    std::size_t acceptor;
  };
  for (const Row row : {Row{1, 1}, Row{4, 1}, Row{1, 4}, Row{4, 4}}) {
    SCOPED_TRACE(testing::Message() << "max_links " << row.opener << "/" << row.acceptor);
    auto opener = make_side(1);
    auto acceptor = make_side(2);
    allow_links(opener, row.opener, 0);
    allow_links(acceptor, row.acceptor, 1);
    const bool both = row.opener > 1 && row.acceptor > 1;
    const auto result = run_handshake(opener, acceptor);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.init_syn->ext_mlink.has_value(), row.opener > 1);
    EXPECT_EQ(result.init_ack->ext_mlink.has_value(), both);
    EXPECT_EQ(result.open_syn->ext_mlink.has_value(), both);
    EXPECT_EQ(result.open_ack->ext_mlink.has_value(), both);
    auto cookie = Qurel080Cookie(acceptor.cipher).read(result.init_ack->cookie.bytes());
    ASSERT_TRUE(cookie.has_value());
    EXPECT_EQ(cookie->ext_mlink.has_value(), both) << "without multilink the cookie's multilink byte is 0";
    if (both) {
      EXPECT_EQ(result.opener->multilink, public_key_of(identity(1)));
      EXPECT_EQ(result.acceptor->multilink, public_key_of(identity(0)));
    } else {
      EXPECT_FALSE(result.opener->multilink.has_value());
      EXPECT_FALSE(result.acceptor->multilink.has_value());
    }
  }
}

TEST(MultiLink, PeerMistakesAndMissingParts) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  allow_links(opener, 4, 0);
  allow_links(acceptor, 4, 1);
  const message::ExtQBuf garbage{buffers::QBuf::copy_of(std::vector<std::uint8_t>{0x01, 0x02})};
  // An even modulus: not a valid key, whatever else follows.
  const message::ExtQBuf even_key{buffers::QBuf::copy_of(std::vector<std::uint8_t>{0x02, 0x10, 0x01, 0x01, 0x03})};

  auto result = run_handshake(opener, acceptor, {.init_syn = [&](message::InitSyn& m) { m.ext_mlink = garbage; }});
  EXPECT_EQ(result.error(), "MultiLink extension - Recv InitSyn. Decoding error.");
  result = run_handshake(opener, acceptor, {.init_syn = [&](message::InitSyn& m) { m.ext_mlink = even_key; }});
  EXPECT_EQ(result.error(), "MultiLink extension - Recv InitSyn. Decoding error.");
  result = run_handshake(opener, acceptor, {.init_ack = [&](message::InitAck& m) { m.ext_mlink = garbage; }});
  EXPECT_EQ(result.error(), "MultiLink extension - Recv InitAck. Decoding error.");
  result = run_handshake(opener, acceptor, {.open_syn = [](message::OpenSyn& m) { m.ext_mlink.reset(); }});
  EXPECT_EQ(result.error(), "PubKey extension - Recv OpenSyn. Missing PubKey extension.");
  // A length prefix longer than the body.
  const message::ExtQBuf truncated{buffers::QBuf::copy_of(std::vector<std::uint8_t>{0x05, 0x01})};
  result = run_handshake(opener, acceptor, {.open_syn = [&](message::OpenSyn& m) { m.ext_mlink = truncated; }});
  EXPECT_EQ(result.error(), "PubKey extension - Recv OpenSyn. Decoding error.");
  result = run_handshake(opener, acceptor, {.open_syn = [&](message::OpenSyn& m) { m.ext_mlink = garbage; }});
  EXPECT_EQ(result.error(), "PubKey extension - Recv OpenSyn. Decryption error.");

  // An acceptor that does not complete the exchange switches multilink off on the opener.
  result = run_handshake(opener, acceptor, {.open_ack = [](message::OpenAck& m) { m.ext_mlink.reset(); }});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result.opener->multilink.has_value());
  // An acceptor without multilink ignores an OpenSyn's ext_mlink.
  allow_links(acceptor, 1, 1);
  result = run_handshake(opener, acceptor, {.open_syn = [&](message::OpenSyn& m) { m.ext_mlink = garbage; }});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_FALSE(result.acceptor->multilink.has_value());
}

TEST(MultiLink, AProofForAnotherAcceptanceFailsTheNonceCheck) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  allow_links(opener, 4, 0);
  allow_links(acceptor, 4, 1);
  const auto recorded = run_handshake(opener, acceptor);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  const auto proof = *recorded.open_syn->ext_mlink;
  const auto replay = run_handshake(opener, acceptor, {.open_syn = [&](message::OpenSyn& m) { m.ext_mlink = proof; }});
  EXPECT_EQ(replay.error(), "PubKey extension - Recv OpenSyn. Invalid nonce.");
}

}  // namespace
