#include <qurel/buffers/vec_writer.hpp>
#include <qurel/crypto/private_key.hpp>
#include <qurel/transport/internal/unicast/establishment/compute_sn.hpp>
#include <qurel/transport/internal/unicast/establishment/cookie.hpp>
#include <qurel/transport_test/handshake.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

using namespace qurel;
using transport::establishment::compute_sn;
using transport::establishment::Cookie;
using transport::establishment::CookieAuth;
using transport::establishment::CookieMultiLink;
using transport::establishment::Qurel080Cookie;
using transport::establishment::read_cookie;
using transport::establishment::write_cookie;
using transport_test::make_side;
using transport_test::run_handshake;
using Bytes = std::vector<std::uint8_t>;

const crypto::QPublicKey& test_key() {
  static const crypto::QPublicKey key = crypto::QPrivateKey::generate(512).value().public_key();
  return key;
}

// Node id 0x0102: two significant bytes, so the fixed fields sit at known offsets.
protocol::QurelIdProto small_id() { return protocol::QurelIdProto::try_from(Bytes{0x02, 0x01}).value(); }

Cookie full_cookie() {
  return Cookie{.qid = small_id(),
                .whatami = protocol::WhatAmI::Client,
                .resolution = protocol::Resolution::from_u8(0x09),
                .batch_size = 8192,
                .nonce = 0x0123456789abcdefull,
                .ext_qos = 538638,
                .ext_mlink = CookieMultiLink{77, test_key()},
                .ext_shm = true,
                .ext_auth = CookieAuth{.pubkey_nonce = 5, .usrpwd_nonce = 1ull << 63},
                .ext_lowlatency = true,
                .ext_compression = true,
                .ext_patch = 1,
                .ext_region_name = protocol::RegionName::from_str("eu-west").value()};
}

// The smallest cookie: no optional field.
Cookie bare_cookie() {
  return Cookie{.qid = small_id(), .whatami = protocol::WhatAmI::Peer, .batch_size = 1, .nonce = 1};
}

Bytes plaintext(const Cookie& cookie) {
  Bytes out;
  buffers::VecWriter w(out);
  write_cookie(w, cookie);
  return out;
}

buffers::ReadResult<Cookie> read_bytes(const Bytes& bytes) { return read_cookie(buffers::QSlice::from_vec(bytes)); }

// Offsets in the plaintext of bare_cookie(): qid takes 3 bytes, whatami 1, resolution 1,
// batch size 1, nonce 1, QoS 1, then the multilink byte, shared memory, the auth count.
constexpr std::size_t kWhatAmIAt = 3;
constexpr std::size_t kQosAt = 7;
constexpr std::size_t kMlinkAt = 8;
constexpr std::size_t kAuthCountAt = 10;

TEST(Cookie, EveryFieldRoundTripsInPlaintextAndSealed) {
  for (const Cookie& cookie : {full_cookie(), bare_cookie()}) {
    auto read = read_bytes(plaintext(cookie));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, cookie);

    auto side = make_side(1);
    const Qurel080Cookie sealer(side.cipher);
    Bytes sealed;
    ASSERT_TRUE(sealer.write(sealed, cookie, side.prng));
    // varint length (one or two bytes) and nonce + ciphertext + tag: 28 bytes over the plaintext.
    EXPECT_EQ(sealed.size() - (sealed[0] & 0x80 ? 2 : 1), plaintext(cookie).size() + 28);
    sealed.push_back(0xEE);  // bytes after the cookie are not its business
    auto opened = sealer.read(sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, cookie);
  }
}

TEST(Cookie, PlaintextFieldsOutsideTheirAdmittedValuesAreRefused) {
  const Bytes bare = plaintext(bare_cookie());
  ASSERT_EQ(bare[kWhatAmIAt], 2);
  ASSERT_EQ(bare[kMlinkAt], 0);
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case refused[] = {
      {"role 3", kWhatAmIAt, 3},
      {"role 0", kWhatAmIAt, 0},
      {"QoS state number 8: above 1 with neither range nor reliability", kQosAt, 8},
      {"QoS state number 0x7F: a first priority of 15", kQosAt, 0x7F},
  };
  for (const Case& c : refused) {
    Bytes bytes = bare;
    bytes[c.at] = c.value;
    EXPECT_FALSE(read_bytes(bytes).has_value()) << c.name;
  }

  Cookie with_auth = bare_cookie();
  with_auth.ext_auth.pubkey_nonce = 9;
  Bytes auth_bytes = plaintext(with_auth);
  ASSERT_EQ(auth_bytes[kAuthCountAt], 1);
  ASSERT_EQ(auth_bytes[kAuthCountAt + 1], 1);
  auth_bytes[kAuthCountAt + 1] = 3;
  EXPECT_FALSE(read_bytes(auth_bytes).has_value()) << "authentication entry id 3";

  Cookie qos_eight = bare_cookie();
  qos_eight.ext_qos = 8;
  EXPECT_FALSE(read_bytes(plaintext(qos_eight)).has_value());
  EXPECT_FALSE(read_bytes(Bytes{}).has_value());
  EXPECT_FALSE(read_bytes(Bytes{0x11, 0x01}).has_value()) << "an id of 17 bytes";
}

TEST(Cookie, LenientFieldsReadAsTheirEmptyValues) {
  Bytes mlink_two = plaintext(bare_cookie());
  mlink_two[kMlinkAt] = 2;
  auto read = read_bytes(mlink_two);
  ASSERT_TRUE(read.has_value()) << "a multilink byte other than 1 is no key, not an error";
  EXPECT_FALSE(read->ext_mlink.has_value());

  Bytes shm_two = plaintext(bare_cookie());
  shm_two[kMlinkAt + 1] = 2;
  read = read_bytes(shm_two);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->ext_shm) << "only 1 means shared memory";

  Cookie twice = bare_cookie();
  Bytes repeated = plaintext(twice);
  // Two user/password entries: the later one wins.
  repeated[kAuthCountAt] = 2;
  repeated.insert(repeated.begin() + kAuthCountAt + 1, {2, 7, 2, 8});
  read = read_bytes(repeated);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->ext_auth.usrpwd_nonce, 8u);
  EXPECT_FALSE(read->ext_auth.pubkey_nonce.has_value());

  EXPECT_EQ(plaintext(bare_cookie()).back(), 0) << "no region name is the single byte 0";
  EXPECT_FALSE(read_bytes(plaintext(bare_cookie()))->ext_region_name.has_value());
}

// Every single-byte change and every cut of valid plaintexts reads to an error or a value;
// the buffers are exactly as long as the input, so the sanitizers catch any over-read.
TEST(Cookie, MutationSweepNeverCrashesOrOverReads) {
  std::size_t refused = 0;
  std::size_t read = 0;
  for (const Cookie& cookie : {full_cookie(), bare_cookie()}) {
    const Bytes valid = plaintext(cookie);
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
      (read_bytes(Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut))) ? read : refused) += 1;
    }
    for (std::size_t at = 0; at < valid.size(); ++at) {
      for (const std::uint8_t value : {0x00, 0x01, 0x02, 0x03, 0x7F, 0x80, 0xFF, static_cast<int>(valid[at] ^ 0x01)}) {
        Bytes bytes = valid;
        bytes[at] = value;
        (read_bytes(bytes) ? read : refused) += 1;
      }
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(read, 0u);
}

TEST(Cookie, SealedCookiesOpenOnlyWithTheManagerThatSealedThemAndOnlyWhole) {
  auto side = make_side(1);
  auto other = make_side(2);
  Bytes sealed;
  ASSERT_TRUE(Qurel080Cookie(side.cipher).write(sealed, full_cookie(), side.prng));
  EXPECT_FALSE(Qurel080Cookie(other.cipher).read(sealed).has_value()) << "another manager's cookie";
  EXPECT_FALSE(Qurel080Cookie(side.cipher).read(Bytes(sealed.begin(), sealed.end() - 1)).has_value())
      << "shorter than its length prefix";
  Bytes flipped = sealed;
  flipped[sealed.size() / 2] ^= 0x04;
  EXPECT_FALSE(Qurel080Cookie(side.cipher).read(flipped).has_value());
  // A sealed length of 20 is below nonce and tag.
  Bytes twenty{20};
  twenty.resize(21, 0xAB);
  EXPECT_FALSE(Qurel080Cookie(side.cipher).read(twenty).has_value());
}

TEST(ComputeSn, FitsTheFrameWidthAndDependsOnTheOrderOfTheIds) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    const auto a = protocol::QurelIdProto::rand();
    const auto b = protocol::QurelIdProto::rand();
    const auto narrow = compute_sn(a, b, protocol::Resolution::from_u8(0x08));
    ASSERT_TRUE(narrow.has_value());
    EXPECT_LE(*narrow, 0x7Fu);
    const auto ab = compute_sn(a, b, protocol::Resolution{});
    const auto ba = compute_sn(b, a, protocol::Resolution{});
    ASSERT_TRUE(ab && ba);
    EXPECT_LE(*ab, 0x0FFFFFFFu);
    seen.insert(*ab);
    seen.insert(*ba);
    EXPECT_EQ(*ab, *compute_sn(a, b, protocol::Resolution{})) << "the same pair starts from the same number";
  }
  // 128 numbers drawn from 2^28: two equal ones would mean the order of the ids is ignored.
  EXPECT_EQ(seen.size(), 128u);
}

TEST(Handshake, DefaultSidesAgreeOnEachOthersInitialNumbersThroughTheCookie) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  acceptor.batch_size = 8192;
  acceptor.whatami = protocol::WhatAmI::Router;
  auto result = run_handshake(opener, acceptor);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.opener->peer_qid, acceptor.qid);
  EXPECT_EQ(result.opener->peer_whatami, protocol::WhatAmI::Router);
  EXPECT_EQ(result.acceptor->peer_qid, opener.qid) << "the acceptor knows the opener only from the cookie";
  EXPECT_EQ(result.opener->batch_size, 8192u);
  EXPECT_EQ(result.acceptor->batch_size, 8192u);
  EXPECT_EQ(result.opener->tx_initial_sn, *compute_sn(opener.qid, acceptor.qid, protocol::Resolution{}));
  EXPECT_EQ(result.acceptor->tx_initial_sn, *compute_sn(acceptor.qid, opener.qid, protocol::Resolution{}));
  EXPECT_EQ(result.opener->rx_initial_sn, result.acceptor->tx_initial_sn);
  EXPECT_EQ(result.acceptor->rx_initial_sn, result.opener->tx_initial_sn);
}

TEST(Handshake, NarrowerWidthsAreNegotiatedAndWiderAnswersRefused) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  opener.resolution = protocol::Resolution::from_u8(0x0D);    // 16-bit frames, 64-bit requests
  acceptor.resolution = protocol::Resolution::from_u8(0x0A);  // 32/32
  auto result = run_handshake(opener, acceptor);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.init_ack->resolution.as_u8(), 0x09);
  EXPECT_EQ(result.opener->resolution.as_u8(), 0x09);
  EXPECT_LE(result.opener->tx_initial_sn, 0x3FFFu);

  auto wide = run_handshake(opener, acceptor, {.init_ack = [](qurel::message::InitAck& ack) {
                                                 ack.resolution = protocol::Resolution::from_u8(0x0B);
                                               }});
  EXPECT_EQ(wide.error(), "Invalid FrameSN resolution on harness: U64 > U16");
}

TEST(Handshake, ACookieOfAnotherAcceptanceOrPiecedFromTwoIsRefused) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  auto first = run_handshake(opener, acceptor);
  auto second = run_handshake(opener, acceptor);
  ASSERT_TRUE(first.ok() && second.ok());
  const Bytes a = first.init_ack->cookie.to_vec();
  const Bytes b = second.init_ack->cookie.to_vec();
  ASSERT_EQ(a.size(), b.size());

  auto replayed = run_handshake(opener, acceptor, {.open_syn = [&](qurel::message::OpenSyn& syn) {
                                                     syn.cookie = buffers::QSlice::copy_of(a);
                                                   }});
  EXPECT_EQ(replayed.acceptor_error->message(), "Rejecting OpenSyn on: harness. Unknown cookie.");

  // Keep one cookie's sealing nonce and take the other's blocks after the first 16 bytes
  // (or any other cut): the tag no longer matches.
  for (const std::size_t cut : {std::size_t{13}, std::size_t{17}, std::size_t{33}, a.size() - 16}) {
    Bytes spliced(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
    spliced.insert(spliced.end(), a.begin() + static_cast<std::ptrdiff_t>(cut), a.end());
    auto result = run_handshake(opener, acceptor, {.open_syn = [&](qurel::message::OpenSyn& syn) {
                                                     syn.cookie = buffers::QSlice::copy_of(spliced);
                                                   }});
    EXPECT_EQ(result.acceptor_error->message(), "Decoding cookie failed") << "cut at " << cut;
  }
}

}  // namespace
