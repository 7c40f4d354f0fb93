#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/shm_reference.hpp>
#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/common_forms.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/codec/qurel080.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qurel::message {
// Failure messages show the message's log form instead of its bytes.
void PrintTo(const NetworkMessage& m, std::ostream* os) { *os << fmt::format("{}", m); }
}  // namespace qurel::message

namespace network_codec_test {
namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using namespace qurel::protocol;
using namespace qurel::message;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

QurelIdProto qid(std::uint8_t seed, std::size_t len) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return QurelIdProto::try_from(b).value();
}
Timestamp ts() { return Timestamp{NTP64(0x1234'5678'9ABC'DEF0), qid(0x21, 16)}; }
QBuf buf(std::string_view text) { return QBuf::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
QSlice slice(std::string_view text) { return QSlice::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
// A payload in three slices of three buffers.
QBuf three_slices() {
  QBuf b;
  b.push(slice("one"));
  b.push(slice("two"));
  b.push(slice("three"));
  return b;
}
SourceInfoType sinfo() { return SourceInfoType{EntityGlobalIdProto{qid(0x40, 3), 77}, 0xFFFF'FFFF}; }
std::vector<QExtUnknown> unknown_exts() {
  return {QExtUnknown{0x0A, std::monostate{}}, QExtUnknown{0x2B, std::uint64_t{1} << 40},
          QExtUnknown{0x4C, buf("opaque")}};
}
Encoding encoding_with_schema() { return Encoding{Encoding::kCustomId, slice("my/format;v=2")}; }

Put put_of(std::string_view payload) {
  Put p;
  p.payload = buf(payload);
  return p;
}
Del del_at(Timestamp t) {
  Del d;
  d.timestamp = std::move(t);
  return d;
}
Put put_minimal() {
  Put p;
  p.payload = buf("hello");
  return p;
}
Put put_full() {
  Put p;
  p.timestamp = ts();
  p.encoding = encoding_with_schema();
  p.ext_sinfo = sinfo();
  p.ext_attachment = buf("attached");
  p.ext_unknown = unknown_exts();
  p.payload = three_slices();
  return p;
}
Del del_full() {
  Del d;
  d.timestamp = ts();
  d.ext_sinfo = sinfo();
  d.ext_attachment = buf("gone");
  d.ext_unknown = unknown_exts();
  return d;
}
Query query_full(bool shm) {
  Query q;
  q.consolidation = ConsolidationMode::Latest;
  q.parameters = "_time=[..];x=ü";
  q.ext_sinfo = sinfo();
  q.ext_body = QueryBodyType{Encoding{4, std::nullopt}, shm, three_slices()};
  q.ext_attachment = buf("att");
  q.ext_unknown = unknown_exts();
  return q;
}
Err err_full(bool shm) {
  Err e;
  e.encoding = Encoding{9, slice("s")};
  e.ext_sinfo = sinfo();
  e.ext_shm = shm;
  e.ext_unknown = unknown_exts();
  e.payload = buf("failed");
  return e;
}

NetworkMessage push(WireExpr we, PushBody body, QoSType qos = {}, std::optional<Timestamp> t = std::nullopt,
                    std::uint16_t node = 0) {
  return NetworkMessage{Push{std::move(we), qos, std::move(t), NodeIdType{node}, std::move(body)},
                        Reliability::Reliable};
}
NetworkMessage declare(DeclareBody body, std::optional<InterestId> interest = std::nullopt) {
  return NetworkMessage{Declare{interest, QoSType::declare(), std::nullopt, {}, std::move(body)},
                        Reliability::Reliable};
}
NetworkMessage response(ResponseBody body) {
  Response r;
  r.rid = 12;
  r.wire_expr = WireExpr(0, "a/b", Mapping::Receiver);
  r.payload = std::move(body);
  return NetworkMessage{std::move(r), Reliability::Reliable};
}

struct Case {
  std::string name;
  NetworkMessage msg;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  auto add = [&](std::string name, NetworkMessage m) { out.push_back(Case{std::move(name), std::move(m)}); };
  const WireExpr key(0, "demo/example/key", Mapping::Receiver);
  const WireExpr scoped(517, "/c", Mapping::Sender);
  const WireExpr scope_only(3, "", Mapping::Sender);

  // Push with every body and field present or absent.
  add("push_put_minimal", push(key, put_minimal()));
  add("push_put_full", push(scoped, put_full(), QoSType(Priority::RealTime, CongestionControl::Block, true), ts(), 7));
  add("push_put_scope_only_block_first", push(scope_only, put_minimal(), QoSType(0x20 | 2)));
  {
    Put p = put_full();
    p.ext_shm = true;  // slice-list form, raw slices only
    add("push_put_shm_raw_slices", push(key, std::move(p)));
  }
  add("push_put_empty_payload", push(key, Put{}));
  {
    // Plain (no extension anywhere), every length a two-byte varint, the payload in slices.
    Put p;
    p.payload.push(slice(std::string(150, 'p')));
    p.payload.push(slice("two"));
    add("push_put_plain_wide_fields", push(WireExpr(0x3FFF, std::string(130, 'k'), Mapping::Sender), std::move(p)));
  }
  add("push_del_minimal", push(key, Del{}));
  add("push_del_full", push(scoped, del_full(), QoSType(0x08), ts(), 0xFFFF));

  // Request.
  {
    Request r;
    r.id = 1;
    r.wire_expr = key;
    add("request_minimal", NetworkMessage{r, Reliability::Reliable});
    r.id = 0xFFFF'FFFF;
    r.wire_expr = scoped;
    r.ext_qos = QoSType(0x1F);
    r.ext_tstamp = ts();
    r.ext_nodeid = NodeIdType{5};
    r.ext_target = QueryTarget::AllComplete;
    r.ext_budget = 0xFFFF'FFFF;
    r.ext_timeout = 10'000ms;
    r.payload = query_full(false);
    add("request_full", NetworkMessage{r, Reliability::BestEffort});
    r.payload = query_full(true);
    r.ext_target = QueryTarget::All;
    r.ext_timeout = 0ms;
    r.ext_budget.reset();
    add("request_query_body_shm", NetworkMessage{r, Reliability::Reliable});
    r.payload = Query{};
    r.payload.ext_body = QueryBodyType{};
    add("request_empty_query_body", NetworkMessage{r, Reliability::Reliable});
  }

  // Response: Reply with Put or Del, Err; every extension.
  add("response_reply_put", response(Reply{kDefaultConsolidation, {}, put_minimal()}));
  add("response_reply_del_full", response(Reply{ConsolidationMode::Monotonic, unknown_exts(), del_full()}));
  {
    Put p = put_full();
    p.ext_shm = true;
    add("response_reply_put_shm", response(Reply{ConsolidationMode::None, {}, std::move(p)}));
  }
  add("response_err_minimal", response(Err{}));
  add("response_err_full_shm", response(err_full(true)));
  {
    NetworkMessage m = response(err_full(false));
    auto& r = std::get<Response>(m.body);
    r.wire_expr = scoped;
    r.ext_qos = QoSType(0x00);
    r.ext_tstamp = ts();
    r.ext_respid = EntityGlobalIdProto{qid(0x01, 1), 0xFFFF'FFFF};
    add("response_all_extensions", std::move(m));
  }

  // ResponseFinal.
  add("response_final_minimal", NetworkMessage{ResponseFinal{3, {}, std::nullopt}, Reliability::Reliable});
  add("response_final_full", NetworkMessage{ResponseFinal{0xFFFF'FFFF, QoSType(0x0F), ts()}, Reliability::BestEffort});

  // Interest in every mode, with and without a wire expression.
  add("interest_final", NetworkMessage{Interest{9, InterestMode::Final, {}, std::nullopt, {}, std::nullopt, {}},
                                       Reliability::Reliable});
  add("interest_current_no_expr",
      NetworkMessage{Interest{10, InterestMode::Current, InterestOptions::all(), std::nullopt, QoSType(0x05),
                              std::nullopt, {}},
                     Reliability::Reliable});
  add("interest_future_scoped",
      NetworkMessage{Interest{11, InterestMode::Future, InterestOptions::tokens() | InterestOptions::aggregate(),
                              scoped, QoSType::declare(), ts(), NodeIdType{2}},
                     Reliability::Reliable});
  add("interest_current_future_key",
      NetworkMessage{Interest{0, InterestMode::CurrentFuture, InterestOptions::subscribers(), key, {}, std::nullopt, {}},
                     Reliability::Reliable});
  add("interest_scope_only",
      NetworkMessage{Interest{1, InterestMode::Current, InterestOptions::keyexprs(), scope_only, {}, std::nullopt, {}},
                     Reliability::Reliable});

  // Declare: the nine bodies, with and without interest id and extensions.
  add("declare_keyexpr", declare(DeclareKeyExpr{1, WireExpr(0, "a/b", Mapping::Sender)}));
  add("declare_keyexpr_max_id", declare(DeclareKeyExpr{0xFFFF, scoped}, 0));
  add("undeclare_keyexpr", declare(UndeclareKeyExpr{0xFFFF}));
  add("declare_subscriber", declare(DeclareSubscriber{0xFFFF'FFFF, key}, 77));
  add("declare_subscriber_scope_only", declare(DeclareSubscriber{4, scope_only}));
  add("undeclare_subscriber_empty_receiver", declare(UndeclareSubscriber{4, WireExpr::empty()}));
  add("undeclare_subscriber_empty_sender", declare(UndeclareSubscriber{4, WireExpr(0, "", Mapping::Sender)}));
  add("undeclare_subscriber_with_key", declare(UndeclareSubscriber{4, scoped}));
  add("declare_queryable_default_info", declare(DeclareQueryable{5, key, {}}));
  add("declare_queryable_info", declare(DeclareQueryable{5, scoped, QueryableInfoType{true, 0xFFFF}}, 3));
  add("declare_queryable_distance_only", declare(DeclareQueryable{5, key, QueryableInfoType{false, 2}}));
  add("undeclare_queryable", declare(UndeclareQueryable{5, key}));
  add("declare_token", declare(DeclareToken{6, key}));
  add("undeclare_token_empty", declare(UndeclareToken{6, WireExpr::empty()}, 8));
  add("undeclare_token_with_key", declare(UndeclareToken{6, WireExpr(0, "", Mapping::Sender)}));
  add("declare_final", declare(DeclareFinal{}, 9));
  {
    NetworkMessage m = declare(DeclareToken{6, key});
    auto& d = std::get<Declare>(m.body);
    d.ext_qos = QoSType(0x05);
    d.ext_tstamp = ts();
    d.ext_nodeid = NodeIdType{0xFFFF};
    add("declare_all_extensions", std::move(m));
  }

  // Oam with each body kind.
  add("oam_unit", NetworkMessage{Oam{0, {}, std::nullopt, std::monostate{}}, Reliability::BestEffort});
  add("oam_u64", NetworkMessage{Oam{0xFFFF, QoSType::declare(), ts(), std::uint64_t{0xFFFF'FFFF'FFFF'FFFF}},
                                Reliability::Reliable});
  add("oam_bytes", NetworkMessage{Oam{kOamLinkStateId, QoSType::declare(), std::nullopt, three_slices()},
                                  Reliability::Reliable});
  return out;
}

Bytes encode(const NetworkMessage& m) {
  auto b = BBuf::with_capacity(4096);
  EXPECT_TRUE(write_network_message(b, m));
  return Bytes(b.bytes().begin(), b.bytes().end());
}

// Decodes `bytes` held in a buffer of exactly their size (so that an over-read is caught by
// the address sanitizer), checking that the whole input was consumed on success and none of
// it on failure.
ReadResult<NetworkMessage> decode_one_slice(const Bytes& bytes, Reliability rel = Reliability::Reliable) {
  QSlice s = QSlice::copy_of(bytes);
  QSliceReader r(s);
  auto m = read_network_message(r, rel);
  EXPECT_EQ(r.remaining(), m ? 0 : bytes.size());
  return m;
}

// The same, with the bytes cut into three slices of three buffers at a and b.
ReadResult<NetworkMessage> decode_three_slices(const Bytes& bytes, std::size_t a, std::size_t b,
                                               Reliability rel = Reliability::Reliable) {
  QBuf q;
  q.push(QSlice::copy_of(std::span(bytes).subspan(0, a)));
  q.push(QSlice::copy_of(std::span(bytes).subspan(a, b - a)));
  q.push(QSlice::copy_of(std::span(bytes).subspan(b)));
  QBufReader r(q);
  auto m = read_network_message(r, rel);
  EXPECT_EQ(r.remaining(), m ? 0 : bytes.size());
  return m;
}

TEST(NetworkCodec, EveryMessageRoundTripsThroughEachWriterAndReader) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = encode(c.msg);

    Bytes vec;
    VecWriter vw(vec);
    ASSERT_TRUE(write_network_message(vw, c.msg));
    EXPECT_EQ(vec, bytes);
    QBuf qbuf;
    {
      QBufWriter qw(qbuf);
      ASSERT_TRUE(write_network_message(qw, c.msg));
    }
    EXPECT_EQ(qbuf.to_vec(), bytes);

    auto one = decode_one_slice(bytes, c.msg.reliability);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, c.msg);
    auto three = decode_three_slices(bytes, bytes.size() / 3, 2 * bytes.size() / 3, c.msg.reliability);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(*three, c.msg);
    // What was decoded encodes to the same bytes (the QBufWriter's output decodes as well).
    EXPECT_EQ(encode(*one), bytes);
    QBufReader qr(qbuf);
    auto from_qbuf = read_network_message(qr, c.msg.reliability);
    ASSERT_TRUE(from_qbuf.has_value());
    EXPECT_EQ(*from_qbuf, c.msg);
  }
}

TEST(NetworkCodec, EveryTruncationFailsWithoutMovingTheReader) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = encode(c.msg);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(decode_one_slice(cut).has_value());
      EXPECT_FALSE(decode_three_slices(cut, n / 2, n / 2 + (n - n / 2) / 2).has_value());
    }
  }
}

TEST(NetworkCodec, AWriteThatDoesNotFitLeavesTheBatchAsItWas) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t need = encode(c.msg).size();
    for (std::size_t room = 0; room < need; ++room) {
      auto b = BBuf::with_capacity(room + 2);
      ASSERT_TRUE(b.write_exact(Bytes{0xAA, 0xBB}));
      EXPECT_FALSE(write_network_message(b, c.msg));
      EXPECT_EQ(Bytes(b.bytes().begin(), b.bytes().end()), (Bytes{0xAA, 0xBB}));
    }
  }
}

TEST(NetworkCodec, MessagesWrittenBackToBackAreReadOneByOneAndForeignBytesEndTheRun) {
  const auto all = cases();
  auto b = BBuf::with_capacity(1 << 16);
  for (const auto& c : all) ASSERT_TRUE(write_network_message(b, c.msg));
  // A transport message (KeepAlive, id 4) after the network messages.
  ASSERT_TRUE(b.write_u8(0x04));
  QSlice s = QSlice::copy_of(b.bytes());
  QSliceReader r(s);
  for (const auto& c : all) {
    auto m = read_network_message(r, c.msg.reliability);
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->body, c.msg.body) << c.name;
  }
  EXPECT_FALSE(read_network_message(r, Reliability::Reliable).has_value());
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(NetworkCodec, SmallPushHasThePinnedLayout) {
  // Header 0x1D with N (suffix follows); scope 0; suffix "a/b"; Put 0x01; payload "hi".
  auto m = push(WireExpr(0, "a/b", Mapping::Receiver), put_of("hi"));
  EXPECT_EQ(encode(m), (Bytes{0x3D, 0x00, 0x03, 'a', '/', 'b', 0x01, 0x02, 'h', 'i'}));
  // Scope 5 with mapping Sender and no suffix: M flag, no N; QoS 0x08 as extension 0x31;
  // node id 300 as extension 0x33; Del with timestamp flag.
  auto d = push(WireExpr(5, "", Mapping::Sender), del_at(Timestamp{NTP64(1), qid(0x07, 1)}), QoSType(0x08),
                std::nullopt, 300);
  EXPECT_EQ(encode(d), (Bytes{0xDD, 0x05, 0xB1, 0x08, 0x33, 0xAC, 0x02, 0x22, 0x01, 0x01, 0x07}));
}

TEST(CommonForms, EncodingAndTimestampHaveThePinnedLayout) {
  struct Row {
    const char* name;
    Encoding encoding;
    Bytes wire;
  };
  const std::vector<Row> rows = {
      {"default", Encoding{}, {0x00}},
      {"predefined id", Encoding{4, std::nullopt}, {0x08}},
      {"id with schema", Encoding{4, slice("ab")}, {0x09, 0x02, 'a', 'b'}},
      {"free text with empty schema", Encoding{Encoding::kCustomId, slice("")}, {0xFF, 0xFF, 0x07, 0x00}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes out;
    VecWriter w(out);
    ASSERT_TRUE(write_encoding(w, row.encoding));
    EXPECT_EQ(out, row.wire);
    QSlice s = QSlice::copy_of(row.wire);
    QSliceReader r(s);
    auto back = read_encoding(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, row.encoding);
    EXPECT_EQ(r.remaining(), 0u);
  }
  Bytes out;
  VecWriter w(out);
  ASSERT_TRUE(write_timestamp(w, Timestamp{NTP64(300), qid(0x01, 2)}));
  EXPECT_EQ(out, (Bytes{0xAC, 0x02, 0x02, 0x01, 0x02}));
}

TEST(NetworkCodec, InterestFinalCarriesNeitherOptionsNorWireExpression) {
  Interest i{7, InterestMode::Final, InterestOptions::all(), WireExpr(0, "a", Mapping::Receiver), {}, std::nullopt, {}};
  EXPECT_EQ(encode(NetworkMessage{i, Reliability::Reliable}), (Bytes{0x19, 0x07}));

  // A Current interest with a wire expression: R and N in the options byte; reading keeps only
  // the five option bits, and ignores the codec bits the sender set.
  Interest c{7, InterestMode::Current, InterestOptions(0x8F), WireExpr(0, "a", Mapping::Receiver), {}, std::nullopt, {}};
  EXPECT_EQ(encode(NetworkMessage{c, Reliability::Reliable}), (Bytes{0x39, 0x07, 0xBF, 0x00, 0x01, 'a'}));
  auto back = decode_one_slice({0x39, 0x07, 0xBF, 0x00, 0x01, 'a'});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<Interest>(back->body).options.as_u8(), 0x8F);
  EXPECT_EQ(InterestOptions(0xFF).as_u8(), 0x8F);
}

TEST(NetworkCodec, QosExtensionIsLeftOutOnlyForTheDefaultByte) {
  auto with = [](std::uint8_t qos) {
    return encode(NetworkMessage{Interest{1, InterestMode::Final, {}, std::nullopt, QoSType(qos), std::nullopt, {}},
                                 Reliability::Reliable});
  };
  EXPECT_EQ(with(0x05), (Bytes{0x19, 0x01}));
  EXPECT_EQ(with(0x08), (Bytes{0x99, 0x01, 0x31, 0x08}));
  // An absent extension reads as 0x05.
  auto back = decode_one_slice({0x19, 0x01});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->qos(), QoSType(0x05));
}

TEST(NetworkCodec, UnknownExtensionsOfAPutSurviveUnlessMandatory) {
  // Push of a Put with one unknown extension (id 10, Q64 = 300), then the payload "p".
  const Bytes optional_ext{0x3D, 0x00, 0x01, 'k', 0x81, 0x2A, 0xAC, 0x02, 0x01, 'p'};
  auto m = decode_one_slice(optional_ext);
  ASSERT_TRUE(m.has_value());
  const auto& put = std::get<Put>(std::get<Push>(m->body).payload);
  ASSERT_EQ(put.ext_unknown.size(), 1u);
  EXPECT_EQ(put.ext_unknown[0], (QExtUnknown{0x2A, std::uint64_t{300}}));
  EXPECT_EQ(encode(*m), optional_ext);

  Bytes mandatory = optional_ext;
  mandatory[5] = 0x3A;  // the same extension with the mandatory bit
  EXPECT_FALSE(decode_one_slice(mandatory).has_value());
  // An unknown mandatory extension on a network message fails it too; a non-mandatory one is skipped.
  EXPECT_FALSE(decode_one_slice({0xB9, 0x01, 0x00, 0x1C}).has_value());
  auto skipped = decode_one_slice({0xB9, 0x01, 0x00, 0x0C});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->body, NetworkBody(Interest{1, InterestMode::Current, {}, std::nullopt, {}, std::nullopt, {}}));
}

TEST(NetworkCodec, ValuesWiderThanTheirFieldAreRefused) {
  struct Row {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Row> rows = {
      {"qos above a byte", {0x99, 0x01, 0x31, 0x80, 0x02}},
      {"node id above 16 bits", {0x99, 0x01, 0x33, 0x80, 0x80, 0x04}},
      {"scope above 16 bits", {0x3D, 0x80, 0x80, 0x04, 0x01, 'a', 0x01, 0x00}},
      {"request target 3", {0x9C, 0x01, 0x00, 0x24, 0x03, 0x03}},
      {"request budget above 32 bits", {0x9C, 0x01, 0x00, 0x25, 0x80, 0x80, 0x80, 0x80, 0x10, 0x03}},
      {"interest id above 32 bits", {0x19, 0x80, 0x80, 0x80, 0x80, 0x10}},
      {"declare keyexpr id above 16 bits", {0x1E, 0x00, 0x80, 0x80, 0x04, 0x00}},
      {"queryable distance above 16 bits", {0x1E, 0x84, 0x01, 0x00, 0x21, 0x80, 0x80, 0x80, 0x08}},
      {"encoding id above 16 bits", {0x1D, 0x00, 0x41, 0x80, 0x80, 0x10, 0x00}},
      {"consolidation 4", {0x1C, 0x01, 0x00, 0x23, 0x04}},
      {"suffix not UTF-8", {0x3D, 0x00, 0x01, 0xFF, 0x01, 0x00}},
      {"node id of 17 bytes in a timestamp", {0x9D, 0x00, 0x42, 0x13, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                              13, 14, 15, 16, 17, 0x01, 0x00}},
      {"all-zero node id in a timestamp", {0x9D, 0x00, 0x42, 0x03, 0x01, 0x01, 0x00, 0x01, 0x00}},
      {"trailing byte inside a timestamp extension", {0x9D, 0x00, 0x42, 0x04, 0x01, 0x01, 0x07, 0x00, 0x01, 0x00}},
      {"push body neither put nor del", {0x1D, 0x00, 0x03}},
      {"request body not a query", {0x1C, 0x01, 0x00, 0x01, 0x00}},
      {"response body neither reply nor err", {0x1B, 0x01, 0x00, 0x03}},
      {"unknown declaration", {0x1E, 0x08, 0x00}},
      {"oam body encoding 0x60", {0x7F, 0x01}},
      {"slice kind 2 in a shared-memory payload", {0x1D, 0x00, 0x81, 0x12, 0x01, 0x02, 0x01, 'x'}},
      {"empty reference in a shared-memory payload", {0x1D, 0x00, 0x81, 0x12, 0x01, 0x01, 0x00}},
      {"transport message", {0x04}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(decode_one_slice(row.bytes).has_value());
  }
  // The same layouts with values in range do decode (the rows fail for the stated reason).
  EXPECT_TRUE(decode_one_slice({0x99, 0x01, 0x31, 0xFF, 0x01}).has_value());
  EXPECT_TRUE(decode_one_slice({0x9C, 0x01, 0x00, 0x24, 0x02, 0x03}).has_value());
  EXPECT_TRUE(decode_one_slice({0x1E, 0x84, 0x01, 0x00, 0x21, 0x80, 0xFE, 0xFF, 0x03}).has_value());
  EXPECT_TRUE(decode_one_slice({0x1C, 0x01, 0x00, 0x23, 0x03}).has_value());
  EXPECT_TRUE(decode_one_slice({0x1D, 0x00, 0x81, 0x12, 0x01, 0x00, 0x01, 'x'}).has_value());
}

// Key suffixes of short lengths, with one byte outside ASCII at every place: a byte
// that cannot be UTF-8 (0xFF) or a lone continuation byte is refused wherever it sits; a
// well-formed two-byte character (U+00E9) is kept. Longer suffixes take the same checks.
TEST(NetworkCodec, SuffixTextIsCheckedAtEveryLengthAndPlace) {
  const auto push_with_suffix = [](const Bytes& suffix) {
    Bytes wire = {0x3D, 0x00};
    std::uint8_t len[Qurel080::kVarintMaxLen];
    wire.insert(wire.end(), len, len + Qurel080::encode_varint(suffix.size(), len));
    wire.insert(wire.end(), suffix.begin(), suffix.end());
    wire.insert(wire.end(), {0x01, 0x00});
    return wire;
  };
  // Past the length a key is held inline up to, and past 127 (a two-byte length).
  for (const std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 20, 31, 32, 33, 45, 46, 47, 48, 130}) {
    for (std::size_t at = 0; at < n; ++at) {
      SCOPED_TRACE(::testing::Message() << "length " << n << ", at " << at);
      for (const std::uint8_t bad : {std::uint8_t{0xFF}, std::uint8_t{0x80}}) {
        Bytes suffix(n, 'a');
        suffix[at] = bad;
        EXPECT_FALSE(decode_one_slice(push_with_suffix(suffix)).has_value()) << int{bad};
      }
      if (at + 1 < n) {
        Bytes suffix(n, 'a');
        suffix[at] = 0xC3;
        suffix[at + 1] = 0xA9;
        const auto m = decode_one_slice(push_with_suffix(suffix));
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(std::get<Push>(m->body).wire_expr.suffix(),
                  std::string_view(reinterpret_cast<const char*>(suffix.data()), suffix.size()));
      }
    }
  }
}

TEST(NetworkCodec, PayloadFromOneSliceSharesTheBatchAndEqualsTheThreeSliceDecode) {
  const Bytes bytes = encode(push(WireExpr(0, "k", Mapping::Receiver), put_of("0123456789abcdef")));
  QSlice batch = QSlice::copy_of(bytes);
  const auto* base = batch.data();
  QSliceReader r(batch);
  auto m = read_network_message(r, Reliability::Reliable);
  ASSERT_TRUE(m.has_value());
  const auto& payload = std::get<Put>(std::get<Push>(m->body).payload).payload;
  ASSERT_EQ(payload.slices().size(), 1u);
  EXPECT_EQ(payload.slices()[0].buffer(), batch.buffer());
  EXPECT_EQ(payload.slices()[0].data(), base + bytes.size() - 16);

  auto three = decode_three_slices(bytes, 2, 12);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, *m);
}

// The key of a data message read from one batch is a view of it that keeps the batch alive,
// as the payload does: no copy and no allocation for a long key.
TEST(NetworkCodec, ALongKeyOfADataMessageViewsTheBatchAndKeepsItAlive) {
  const std::string key = "velko/org/robot-7/camera/front";
  const Bytes bytes = encode(push(WireExpr(0, key, Mapping::Sender), put_of("x")));
  auto batch = std::make_unique<QSlice>(QSlice::copy_of(bytes));
  const std::weak_ptr<const SliceBuffer> held = batch->buffer();
  ReadResult<NetworkMessage> m = didnt_read();
  {
    QSliceReader r(*batch);
    m = read_network_message(r, Reliability::Reliable);
  }
  ASSERT_TRUE(m.has_value());
  batch.reset();
  Push& p = std::get<Push>(m->body);
  std::get<Put>(p.payload).payload.clear();  // the key alone holds the batch now
  ASSERT_FALSE(held.expired());
  EXPECT_TRUE(p.wire_expr.is_viewed());
  EXPECT_EQ(p.wire_expr, WireExpr(0, key, Mapping::Sender));
  const WireExpr owned = p.wire_expr.to_owned();
  p.wire_expr = WireExpr();
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(owned.is_viewed());
  EXPECT_EQ(owned.suffix(), key);
}

// A key is owned where a copy costs less than holding the batch (a suffix the string keeps
// inline), where its bytes straddle slices, and in a declaration, which its receiver keeps.
TEST(NetworkCodec, KeysAreOwnedWhereACopyIsCheaperOrTheReceiverKeepsThem) {
  const std::string long_key = "velko/org/robot-7/camera/front";
  const Bytes short_push = encode(push(WireExpr(3, "cam/raw", Mapping::Sender), put_of("x")));
  const Bytes long_push = encode(push(WireExpr(0, long_key, Mapping::Receiver), put_of("x")));
  const Bytes declared = encode(declare(DeclareSubscriber{7, WireExpr(0, long_key, Mapping::Receiver)}));
  const auto key_of = [](const NetworkMessage& m) -> const WireExpr& {
    if (const auto* p = std::get_if<Push>(&m.body)) return p->wire_expr;
    return std::get<DeclareSubscriber>(std::get<Declare>(m.body).body).wire_expr;
  };
  struct Row {
    const char* name;
    ReadResult<NetworkMessage> got;
    WireExpr want;
  };
  const Row rows[] = {
      {"short key", decode_one_slice(short_push), WireExpr(3, "cam/raw", Mapping::Sender)},
      {"key across slices", decode_three_slices(long_push, 6, 20), WireExpr(0, long_key, Mapping::Receiver)},
      {"declared key", decode_one_slice(declared), WireExpr(0, long_key, Mapping::Receiver)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.got.has_value());
    EXPECT_FALSE(key_of(*row.got).is_viewed());
    EXPECT_EQ(key_of(*row.got), row.want);
  }
}

// A chunk in shared memory: its bytes, a reference made of the four varints (data_len,
// metadata id, header index, generation) and the chunk header's reference count.
class FakeShmChunk final : public SliceBuffer, public ShmReference {
 public:
  explicit FakeShmChunk(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const override { return bytes_; }
  const ShmReference* shm_reference() const override { return this; }
  ShmRefBytes reference_bytes() const override {
    ShmRefBytes out;
    std::size_t n = 0;
    for (std::uint64_t v : {std::uint64_t{bytes_.size()}, std::uint64_t{3}, std::uint64_t{0x1234}, std::uint64_t{9}}) {
      n += Qurel080::encode_varint(v, out.data.data() + n);
    }
    out.len = static_cast<std::uint8_t>(n);
    return out;
  }
  void commit_reference() const override { refcount.fetch_add(1); }

  mutable std::atomic<int> refcount{0};

 private:
  Bytes bytes_;
};

TEST(NetworkCodec, SharedMemoryReferencesAreWrittenAsSlicesAndCountedOncePerWrittenMessage) {
  auto chunk = std::make_shared<FakeShmChunk>(Bytes(200, 0x55));
  QSlice ref = QSlice::from_buffer(chunk);
  ref.set_kind(QSliceKind::ShmPtr);
  Put put;
  put.ext_shm = true;
  put.payload.push(slice("ab"));
  put.payload.push(ref);
  const NetworkMessage m = push(WireExpr(0, "k", Mapping::Receiver), put);

  // Does not fit: nothing written, nothing counted.
  auto small = BBuf::with_capacity(12);
  EXPECT_FALSE(write_network_message(small, m));
  EXPECT_EQ(small.len(), 0u);
  EXPECT_EQ(chunk->refcount.load(), 0);

  auto batch = BBuf::with_capacity(64);
  ASSERT_TRUE(write_network_message(batch, m));
  EXPECT_EQ(chunk->refcount.load(), 1);
  // X + shm extension 0x12, then 2 slices: raw "ab", reference {200, 3, 0x1234, 9}.
  const Bytes expected{0x3D, 0x00, 0x01, 'k', 0x81, 0x12, 0x02, 0x00, 0x02, 'a', 'b', 0x01, 0x06, 0xC8, 0x01,
                       0x03, 0xB4, 0x24, 0x09};
  EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), expected);

  // Received: the reference stays a slice of the reference kind holding its wire bytes.
  auto back = decode_one_slice(expected);
  ASSERT_TRUE(back.has_value());
  const auto& got = std::get<Put>(std::get<Push>(back->body).payload);
  EXPECT_TRUE(got.ext_shm);
  ASSERT_EQ(got.payload.slices().size(), 2u);
  EXPECT_EQ(got.payload.slices()[0].kind(), QSliceKind::Raw);
  EXPECT_EQ(got.payload.slices()[1].kind(), QSliceKind::ShmPtr);
  EXPECT_EQ(got.payload.slices()[1].to_vec(), (Bytes{0xC8, 0x01, 0x03, 0xB4, 0x24, 0x09}));

  // Passed on unmapped, it goes out as the same reference and counts nothing here.
  EXPECT_EQ(encode(*back), expected);
  EXPECT_EQ(chunk->refcount.load(), 1);

  // Without the marker the chunk's bytes are sent instead, and nothing is counted.
  put.ext_shm = false;
  const Bytes plain = encode(push(WireExpr(0, "k", Mapping::Receiver), put));
  EXPECT_EQ(plain.size(), 4u + 1 + 2 + 202);
  EXPECT_EQ(chunk->refcount.load(), 1);
}

TEST(NetworkCodec, EveryBodyThatCarriesTheMarkerCountsItsReferences) {
  auto chunk = std::make_shared<FakeShmChunk>(Bytes(10, 1));
  QSlice ref = QSlice::from_buffer(chunk);
  ref.set_kind(QSliceKind::ShmPtr);
  QBuf payload = QBuf::from(ref);

  Put put;
  put.ext_shm = true;
  put.payload = payload;
  Request req;
  req.payload.ext_body = QueryBodyType{{}, true, payload};
  Err err;
  err.ext_shm = true;
  err.payload = payload;
  const std::vector<NetworkMessage> msgs = {push(WireExpr::from_key("k"), put),
                                            NetworkMessage{req, Reliability::Reliable},
                                            response(Reply{kDefaultConsolidation, {}, put}), response(err)};
  int expected = 0;
  for (const auto& m : msgs) {
    auto b = BBuf::with_capacity(128);
    ASSERT_TRUE(write_network_message(b, m));
    EXPECT_EQ(chunk->refcount.load(), ++expected);
    // The reference comes back as a reference slice of the same bytes the chunk gave.
    auto back = decode_one_slice(Bytes(b.bytes().begin(), b.bytes().end()));
    ASSERT_TRUE(back.has_value());
  }
}

TEST(NetworkMessage, ViewsReadAndChangeTheQosAndMakeOwnedCopies) {
  NetworkMessage m = push(WireExpr::from_key("a"), put_minimal(), QoSType(0x05));
  NetworkMessageMut mut(m);
  mut.set_qos(QoSType(Priority::Control, CongestionControl::Block, false));
  mut.set_reliability(Reliability::BestEffort);
  EXPECT_EQ(m.qos().as_u8(), 0x08);
  EXPECT_EQ(m.reliability, Reliability::BestEffort);

  const Declare d{std::nullopt, QoSType::declare(), std::nullopt, {}, DeclareFinal{}};
  NetworkMessageRef ref(d, Reliability::Reliable);
  EXPECT_EQ(ref.qos().as_u8(), 0x08);
  EXPECT_EQ(ref.to_owned(), (NetworkMessage{d, Reliability::Reliable}));
  EXPECT_EQ(fmt::format("{}", ref),
            "Declare { interest_id: None, qos: 0x08, node_id: 0, DeclareFinal } (Reliable)");
}

}  // namespace
}  // namespace network_codec_test
