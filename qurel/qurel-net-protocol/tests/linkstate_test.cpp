#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/net/protocol/linkstate.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using qurel::buffers::QBuf;
using qurel::buffers::QBufReader;
using qurel::buffers::QBufWriter;
using qurel::net_protocol::LinkState;
using qurel::net_protocol::LinkStateList;
using qurel::net_protocol::Qurel080Routing;
using qurel::protocol::Locator;
using qurel::protocol::QurelIdProto;
using qurel::protocol::WhatAmI;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const QBuf& buf) {
  Bytes out;
  for (const auto& s : buf.slices()) out.insert(out.end(), s.data(), s.data() + s.len());
  return out;
}

std::optional<Bytes> encode(const LinkStateList& list) {
  QBuf buf;
  {
    QBufWriter w(buf);
    if (!Qurel080Routing::write(w, list)) return std::nullopt;
  }
  return bytes_of(buf);
}

std::optional<LinkStateList> decode(const Bytes& bytes) {
  QBuf buf = QBuf::copy_of(bytes);
  QBufReader r(buf);
  auto list = Qurel080Routing::read(r);
  if (!list) {
    EXPECT_EQ(r.remaining(), bytes.size()) << "a failed read moved the reader";
    return std::nullopt;
  }
  return *list;
}

QurelIdProto id_of(const Bytes& le) { return *QurelIdProto::try_from(le); }

Locator locator(const std::string& text) { return *Locator::from_str(text); }

LinkState plain(std::uint64_t psid, std::uint64_t sn) {
  LinkState s;
  s.psid = psid;
  s.sn = sn;
  return s;
}

// `plain(psid, sn)` changed by `f`.
template <class F>
LinkState state(std::uint64_t psid, std::uint64_t sn, F f) {
  LinkState s = plain(psid, sn);
  f(s);
  return s;
}

// Encodings fixed by the wire format, both ways.
TEST(LinkStateCodec, GoldenBytes) {
  Bytes id16(16, 0);
  id16[0] = 1;
  id16[15] = 0xAB;
  struct Row {
    const char* name;
    LinkStateList list;
    Bytes bytes;
  } rows[] = {
      {.name = "empty", .list = {}, .bytes = {0x00}},
      {.name = "no options", .list = {{plain(3, 1)}}, .bytes = {0x01, 0x00, 0x03, 0x01, 0x00}},
      {.name = "one-byte id",
       .list = {{state(0, 2, [](LinkState& s) { s.qid = id_of({0x07}); })}},
       .bytes = {0x01, 0x01, 0x00, 0x02, 0x01, 0x07, 0x00}},
      {.name = "sixteen-byte id",
       .list = {{state(0, 2, [&](LinkState& s) { s.qid = id_of(id16); })}},
       .bytes = {0x01, 0x01, 0x00, 0x02, 0x10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0x00}},
      {.name = "role, gateway, locators, weighted links",
       .list = {{state(1, 300,
                       [](LinkState& s) {
                         s.whatami = WhatAmI::Client;
                         s.locators = std::vector{locator("tcp/1.2.3.4:7447")};
                         s.links = {0, 2, 200};
                         s.link_weights = std::vector<std::uint16_t>{0, 5, 65535};
                         s.is_gateway = true;
                       })}},
       .bytes = {0x01, 0x1E, 0x01, 0xAC, 0x02, 0x04, 0x01, 0x10, 't',  'c',  'p',  '/',  '1',  '.',  '2',  '.',  '3',
                 '.',  '4',  ':',  '7',  '4',  '4',  '7',  0x03, 0x00, 0x02, 0xC8, 0x01, 0x00, 0x05, 0xFF, 0xFF, 0x03}},
      {.name = "weights present with zero links",
       .list = {{state(0, 1, [](LinkState& s) { s.link_weights = std::vector<std::uint16_t>{}; })}},
       .bytes = {0x01, 0x08, 0x00, 0x01, 0x00}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(encode(row.list), row.bytes) << row.name;
    EXPECT_EQ(decode(row.bytes), row.list) << row.name;
  }
}

// What the reader accepts beyond what the writer produces, and what it refuses.
TEST(LinkStateCodec, ReadsAndRefuses) {
  LinkState client = plain(0, 1);
  client.whatami = WhatAmI::Client;
  LinkState weighted = plain(0, 1);
  weighted.links = {1, 2, 3};
  weighted.link_weights = std::vector<std::uint16_t>{1, 7, 2};
  struct Row {
    const char* name;
    Bytes bytes;
    std::optional<LinkStateList> expected;
  } rows[] = {
      {.name = "role 4 is client", .bytes = {0x01, 0x02, 0x00, 0x01, 0x04, 0x00}, .expected = LinkStateList{{client}}},
      {.name = "role 3 fails", .bytes = {0x01, 0x02, 0x00, 0x01, 0x03, 0x00}, .expected = std::nullopt},
      {.name = "role 0 fails", .bytes = {0x01, 0x02, 0x00, 0x01, 0x00, 0x00}, .expected = std::nullopt},
      {.name = "weight keeps its low 16 bits (65536 + 7)",
       .bytes = {0x01, 0x08, 0x00, 0x01, 0x03, 0x01, 0x02, 0x03, 0x01, 0x87, 0x80, 0x04, 0x02},
       .expected = LinkStateList{{weighted}}},
      {.name = "bits 0x20 and 0x80 ignored",
       .bytes = {0x01, 0xA0, 0x01, 0x00, 0x01, 0x00},
       .expected = LinkStateList{{plain(0, 1)}}},
      {.name = "id of length 0 fails", .bytes = {0x01, 0x01, 0x00, 0x01, 0x00, 0x00}, .expected = std::nullopt},
      {.name = "id of length 17 fails",
       .bytes = {0x01, 0x01, 0x00, 0x01, 0x11, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00},
       .expected = std::nullopt},
      {.name = "all-zero id fails",
       .bytes = {0x01, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00},
       .expected = std::nullopt},
      {.name = "locator not UTF-8",
       .bytes = {0x01, 0x04, 0x00, 0x01, 0x01, 0x02, 0xC3, 0x28, 0x00},
       .expected = std::nullopt},
      {.name = "text that is no locator",
       .bytes = {0x01, 0x04, 0x00, 0x01, 0x01, 0x03, 'a', 'b', 'c', 0x00},
       .expected = std::nullopt},
      {.name = "huge entry count",
       .bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x03, 0x01, 0x00},
       .expected = std::nullopt},
      {.name = "huge link count",
       .bytes = {0x01, 0x00, 0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01},
       .expected = std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(decode(row.bytes), row.expected) << row.name;
}

TEST(LinkStateCodec, LocatorLengthLimitOnWrite) {
  auto with_locator_of = [](std::size_t len) {
    const std::string prefix = "tcp/";
    LinkState s = plain(0, 1);
    s.locators = std::vector{locator(prefix + std::string(len - prefix.size() - 5, 'a') + ":7447")};
    EXPECT_EQ(s.locators->front().as_str().size(), len);
    return LinkStateList{{s}};
  };
  auto ok = encode(with_locator_of(255));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(decode(*ok), with_locator_of(255));
  EXPECT_FALSE(encode(with_locator_of(256)).has_value());
}

LinkStateList random_list(std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n)(rng); };
  LinkStateList list;
  for (std::uint64_t i = pick(4); i > 0; --i) {
    LinkState s;
    s.psid = pick(1) ? pick(100) : rng();
    s.sn = rng() >> pick(63);
    if (pick(1)) {
      Bytes id(1 + pick(15));
      for (auto& b : id) b = static_cast<std::uint8_t>(pick(255));
      id.back() |= 1;
      s.qid = id_of(id);
    }
    if (pick(1)) s.whatami = std::array{WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}[pick(2)];
    if (pick(1)) {
      s.locators.emplace();
      for (std::uint64_t n = pick(3); n > 0; --n) {
        s.locators->push_back(locator(fmt::format("udp/10.0.{}.{}:{}", pick(255), pick(255), pick(65535))));
      }
    }
    for (std::uint64_t n = pick(5); n > 0; --n) s.links.push_back(pick(1) ? pick(20) : rng());
    if (pick(1)) {
      s.link_weights.emplace();
      for (std::size_t n = 0; n < s.links.size(); ++n)
        s.link_weights->push_back(static_cast<std::uint16_t>(pick(65535)));
    }
    s.is_gateway = pick(1) != 0;
    list.link_states.push_back(std::move(s));
  }
  return list;
}

TEST(LinkStateCodec, RandomListsRoundTrip) {
  std::mt19937_64 rng(47);
  for (int i = 0; i < 500; ++i) {
    LinkStateList list = random_list(rng);
    auto bytes = encode(list);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(decode(*bytes), list);
  }
}

TEST(LinkStateCodec, EveryProperPrefixFailsAsAWhole) {
  LinkState full = state(2, 1u << 20, [](LinkState& s) {
    s.qid = id_of({0x11, 0x22, 0x33});
    s.whatami = WhatAmI::Peer;
    s.locators = std::vector{locator("tcp/127.0.0.1:7447"), locator("udp/[::1]:7448")};
    s.links = {0, 1, 300};
    s.link_weights = std::vector<std::uint16_t>{10, 0, 400};
    s.is_gateway = true;
  });
  LinkState by_psid = plain(300, 9);
  by_psid.links = {2};
  auto bytes = encode({{full, by_psid, plain(1, 1)}});
  ASSERT_TRUE(bytes.has_value());
  for (std::size_t len = 0; len < bytes->size(); ++len) {
    EXPECT_EQ(decode(Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(len))), std::nullopt)
        << "prefix of " << len << " bytes";
  }
}

TEST(LinkStateCodec, OamMessageCarriesTheList) {
  LinkStateList list{{plain(3, 1)}};
  auto msg = qurel::net_protocol::link_state_msg(list);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->reliability, qurel::protocol::Reliability::Reliable);
  const auto& oam = std::get<qurel::message::Oam>(msg->body);
  EXPECT_EQ(oam.id, 1);
  EXPECT_EQ(oam.ext_qos.as_u8(), 0x08);  // Control, Block, not express
  EXPECT_FALSE(oam.ext_tstamp.has_value());
  EXPECT_EQ(bytes_of(std::get<QBuf>(oam.body)), (Bytes{0x01, 0x00, 0x03, 0x01, 0x00}));
  EXPECT_EQ(qurel::net_protocol::link_state_list_of(oam), list);

  qurel::message::Oam bad = oam;
  bad.body = QBuf::copy_of(Bytes{0x01, 0x00});
  auto refused = qurel::net_protocol::link_state_list_of(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "failed to decode link state");
  bad.body = std::uint64_t{5};
  EXPECT_FALSE(qurel::net_protocol::link_state_list_of(bad).has_value());
}

}  // namespace
