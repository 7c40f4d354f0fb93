#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/scouting_codec.hpp>
#include <qurel/codec/transport_codec.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qurel::message {
void PrintTo(const TransportMessage& m, std::ostream* os) { *os << to_string(m); }
void PrintTo(const ScoutingMessage& m, std::ostream* os) { *os << to_string(m); }
}  // namespace qurel::message

namespace transport_codec_test {
namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using namespace qurel::protocol;
using namespace qurel::message;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

QurelIdProto qid(std::size_t len) {
  Bytes b(len);
  for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  return QurelIdProto::try_from(b).value();
}
QBuf buf(std::string_view t) { return QBuf::copy_of({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}); }
QSlice slice(std::string_view t) { return QSlice::copy_of({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}); }

Bytes encode(const TransportMessage& m) {
  Bytes out;
  VecWriter w(out);
  EXPECT_TRUE(write_transport_message(w, m).has_value()) << to_string(m);
  return out;
}

// Reads `bytes` whole and checks the result equals `m`; a batch writer gives the same bytes.
void expect_round_trip(const TransportMessage& m) {
  const Bytes bytes = encode(m);
  auto batch = BBuf::with_capacity(bytes.size());
  ASSERT_TRUE(write_transport_message(batch, m).has_value());
  EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), bytes);
  QSlice s = QSlice::copy_of(bytes);
  QSliceReader r(s);
  auto back = read_transport_message(r);
  ASSERT_TRUE(back.has_value()) << to_string(m);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(r.remaining(), 0u);
}

// Every strict prefix fails and leaves the reader where it was.
void expect_truncations_fail(const Bytes& bytes) {
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    QSlice s = QSlice::copy_of(std::span(bytes.data(), n));
    QSliceReader r(s);
    EXPECT_FALSE(read_transport_message(r).has_value()) << "prefix of " << n;
    EXPECT_EQ(r.remaining(), n);
  }
}

InitSyn init_syn_min() { return InitSyn{.qid = qid(1)}; }
InitSyn init_syn_full() {
  return InitSyn{.version = 9,
                 .whatami = WhatAmI::Client,
                 .qid = qid(16),
                 .resolution = Resolution::from_u8(0x05),
                 .batch_size = 8192,
                 .ext_qos = ExtUnit{},
                 .ext_qos_link = ExtQ64{0x1234},
                 .ext_shm = ExtQBuf{buf("shm")},
                 .ext_auth = ExtQBuf{buf("auth")},
                 .ext_mlink = ExtQBuf{buf("mlink")},
                 .ext_lowlatency = ExtUnit{},
                 .ext_compression = ExtUnit{},
                 .ext_patch = ExtQ64{1},
                 .ext_region_name = ExtQBuf{buf("eu-west")}};
}
InitAck init_ack_full() {
  const InitSyn s = init_syn_full();
  return InitAck{.version = s.version,
                 .whatami = WhatAmI::Router,
                 .qid = s.qid,
                 .resolution = s.resolution,
                 .batch_size = s.batch_size,
                 .cookie = slice("sealed-cookie-bytes"),
                 .ext_qos = s.ext_qos,
                 .ext_qos_link = s.ext_qos_link,
                 .ext_shm = s.ext_shm,
                 .ext_auth = s.ext_auth,
                 .ext_mlink = s.ext_mlink,
                 .ext_lowlatency = s.ext_lowlatency,
                 .ext_compression = s.ext_compression,
                 .ext_patch = s.ext_patch,
                 .ext_region_name = s.ext_region_name};
}
OpenSyn open_syn_full() {
  return OpenSyn{.lease = 10s,
                 .initial_sn = 0xFFFF'FFFF,
                 .cookie = slice("cookie"),
                 .ext_qos = ExtUnit{},
                 .ext_shm = ExtQ64{7},
                 .ext_auth = ExtQBuf{buf("a")},
                 .ext_mlink = ExtQBuf{buf("m")},
                 .ext_lowlatency = ExtUnit{},
                 .ext_compression = ExtUnit{},
                 .ext_south = ExtQ64{1}};
}
OpenAck open_ack_full() {
  return OpenAck{.lease = 1500ms,
                 .initial_sn = 3,
                 .ext_qos = ExtUnit{},
                 .ext_shm = ExtQ64{1},
                 .ext_auth = ExtQBuf{buf("a")},
                 .ext_mlink = ExtUnit{},
                 .ext_lowlatency = ExtUnit{},
                 .ext_compression = ExtUnit{},
                 .ext_south = ExtQ64{0}};
}
Push small_push(std::string_view payload) {
  Put put;
  put.payload = buf(payload);
  return Push{WireExpr(3, "/a", Mapping::Sender), QoSType(), std::nullopt, NodeIdType{}, std::move(put)};
}
Join join_full() {
  std::array<PrioritySn, kPriorityCount> sns{};
  for (std::size_t i = 0; i < sns.size(); ++i) {
    sns[i] = PrioritySn{static_cast<std::uint32_t>(i * 1000), static_cast<std::uint32_t>(0xFFFF'FFF0 + i)};
  }
  return Join{.version = 9,
              .whatami = WhatAmI::Peer,
              .qid = qid(5),
              .resolution = Resolution::from_u8(0x0F),
              .batch_size = 1500,
              .lease = 2500ms,
              .next_sn = PrioritySn{11, 22},
              .ext_qos = sns,
              .ext_shm = ExtQBuf{buf("shm-info")},
              .ext_patch = 1};
}

TEST(TransportCodec, EveryMessageRoundTripsWithOptionalPartsPresentAndAbsent) {
  Frame frame_full{Reliability::BestEffort, 0xFFFF'FFFF, Priority::RealTime, {}};
  frame_full.payload.push_back(NetworkMessage{small_push("x"), Reliability::BestEffort});
  frame_full.payload.push_back(NetworkMessage{small_push("yz"), Reliability::BestEffort});
  const std::vector<TransportMessage> cases = {
      {init_syn_min()},
      {init_syn_full()},
      {InitAck{.qid = qid(2), .cookie = slice("")}},
      {init_ack_full()},
      {OpenSyn{.lease = 1ms, .initial_sn = 0, .cookie = slice("c")}},
      {open_syn_full()},
      {OpenAck{.lease = 0ms}},
      {open_ack_full()},
      {Close{close_reason::kExpired, true}},
      {Close{200, false}},
      {KeepAlive{}},
      {Frame{}},
      {frame_full},
      {Fragment{}},
      {Fragment{Reliability::BestEffort, true, 42, Priority::Control, true, true, slice("payload")}},
      {Fragment{Reliability::Reliable, false, 1, Priority::Data, false, true, slice("")}},
      {Join{.qid = qid(1), .lease = 10s}},
      {join_full()},
      {TransportOam{}},
      {TransportOam{7, std::uint64_t{1} << 40}},
      {TransportOam{0xFFFF, buf("oam body")}},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(to_string(m));
    expect_round_trip(m);
  }
}

TEST(TransportCodec, InitSynWorkedBytes) {
  // Default resolution and batch size: no S flag and no size bytes; id below 256 is one byte.
  EXPECT_EQ(encode({init_syn_min()}), (Bytes{0x01, 0x09, 0x01, 0xA0}));
  InitSyn s = init_syn_min();
  s.batch_size = 8192;
  EXPECT_EQ(encode({s}), (Bytes{0x41, 0x09, 0x01, 0xA0, 0x0A, 0x00, 0x20}));
  s = init_syn_min();
  s.whatami = WhatAmI::Client;
  s.qid = qid(3);
  EXPECT_EQ(encode({s}), (Bytes{0x01, 0x09, 0x22, 0xA0, 0xA1, 0xA2}));
}

TEST(TransportCodec, MalformedInputsFailWithoutMovingTheReader) {
  const std::vector<Bytes> cases = {
      {0x01, 0x09, 0x03, 0xA0},                    // role code 3
      {0x01, 0x09, 0x01, 0x00},                    // the all-zero id
      {0x21, 0x09, 0x01, 0xA0, 0xFF, 0xFF, 0x04},  // cookie length 65536
      {0x81, 0x09, 0x01, 0xA0, 0x19},              // unknown mandatory extension
      {0x27, 0x09, 0x01, 0xA0, 0x80, 0x01},        // a Join without its sequence numbers
      {0x05, 0x80, 0x80, 0x80, 0x80, 0x10},        // frame sn above 32 bits
      {0x81, 0x09, 0x01, 0xA0, 0x27, 0x80, 0x02},  // ext_patch above 0xFF
      {0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00},  // lease overflows
      {0x60},                                      // OAM with the undefined body encoding
      {0x08},                                      // no such message
  };
  for (const auto& bytes : cases) {
    QSlice s = QSlice::copy_of(bytes);
    QSliceReader r(s);
    EXPECT_FALSE(read_transport_message(r).has_value()) << fmt::format("{:02x}", fmt::join(bytes, " "));
    EXPECT_EQ(r.remaining(), bytes.size());
  }
  // Every truncation of every full message fails cleanly.
  for (const TransportMessage& m : {TransportMessage{init_ack_full()}, TransportMessage{open_syn_full()},
                                    TransportMessage{open_ack_full()}, TransportMessage{join_full()},
                                    TransportMessage{Close{1, true}}, TransportMessage{TransportOam{3, buf("b")}}}) {
    SCOPED_TRACE(to_string(m));
    expect_truncations_fail(encode(m));
  }
}

TEST(TransportCodec, UnwritableValuesFailAndLeaveTheWriterUnchanged) {
  InitAck big = init_ack_full();
  big.cookie = QSlice::from_vec(Bytes(65536, 0x11));
  InitSyn patch = init_syn_min();
  patch.ext_patch = ExtQ64{0x100};
  const std::vector<TransportMessage> cases = {{big}, {patch}, {OpenAck{.lease = -1ms}}};
  for (const auto& m : cases) {
    Bytes out{0xEE};
    VecWriter w(out);
    EXPECT_FALSE(write_transport_message(w, m).has_value()) << to_string(m);
    EXPECT_EQ(out, Bytes{0xEE});
  }
  // A full batch: DidntWrite, nothing left behind.
  auto batch = BBuf::with_capacity(10);
  ASSERT_TRUE(batch.write_u8(0xEE).has_value());
  EXPECT_FALSE(write_transport_message(batch, {init_syn_full()}).has_value());
  EXPECT_EQ(batch.len(), 1u);
}

TEST(TransportCodec, LeaseGoesInSecondsOnlyWhenExact) {
  struct Case {
    std::chrono::nanoseconds lease;
    bool ack;
    std::uint8_t header;
    std::uint64_t value;
    std::chrono::nanoseconds read_back;
  };
  const std::vector<Case> cases = {
      {10s, false, 0x42, 10, 10s},
      {1500ms, false, 0x02, 1500, 1500ms},
      {10s, true, 0x62, 10, 10s},
      {1500ms, true, 0x22, 1500, 1500ms},
      // Whole milliseconds a multiple of 1000: seconds in OpenSyn, milliseconds in OpenAck.
      {2000ms + 300us, false, 0x42, 2, 2s},
      {2000ms + 300us, true, 0x22, 2000, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("lease {}ns ack {}", c.lease.count(), c.ack));
    const TransportMessage m = c.ack ? TransportMessage{OpenAck{.lease = c.lease}}
                                     : TransportMessage{OpenSyn{.lease = c.lease, .cookie = slice("")}};
    const Bytes bytes = encode(m);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], c.header);
    QSlice s = QSlice::copy_of(std::span(bytes).subspan(1));
    QSliceReader vr(s);
    EXPECT_EQ(Qurel080::read_varint(vr).value(), c.value);
    QSlice whole = QSlice::copy_of(bytes);
    QSliceReader r(whole);
    auto back = read_transport_message(r).value();
    const auto lease = c.ack ? std::get<OpenAck>(back.body).lease : std::get<OpenSyn>(back.body).lease;
    EXPECT_EQ(lease, c.read_back);
  }
}

TEST(TransportCodec, ReadersKeepOnlyTheDefinedBits) {
  // Resolution bits 6-7 dropped; ext_south keeps its low 8 bits; an unknown extension skipped.
  const Bytes init = {0xC1, 0x09, 0x01, 0xA0, 0xCA, 0x00, 0x01, 0x29, 0x00};
  QSlice s = QSlice::copy_of(init);
  QSliceReader r(s);
  auto m = std::get<InitSyn>(read_transport_message(r).value().body);
  EXPECT_EQ(m.resolution.as_u8(), 0x0A);
  EXPECT_EQ(m.batch_size, 256);
  const Bytes open = {0xA2, 0x01, 0x00, 0x27, 0x81, 0x02};  // south value 0x101
  QSlice s2 = QSlice::copy_of(open);
  QSliceReader r2(s2);
  auto ack = std::get<OpenAck>(read_transport_message(r2).value().body);
  ASSERT_TRUE(ack.ext_south.has_value());
  EXPECT_EQ(south_bound(*ack.ext_south).value(), Bound::South);
  EXPECT_FALSE(south_bound(ExtQ64{2}).has_value());
  // A Close skips even a mandatory extension.
  const Bytes close = {0x83, 0x05, 0x1F};
  QSlice s3 = QSlice::copy_of(close);
  QSliceReader r3(s3);
  EXPECT_EQ(read_transport_message(r3).value(), (TransportMessage{Close{5, false}}));
}

TEST(TransportCodec, CloseReasonNames) {
  EXPECT_EQ(close_reason_name(0), "GENERIC");
  EXPECT_EQ(close_reason_name(7), "CONNECTION_TO_SELF");
  EXPECT_EQ(close_reason_name(8), "UNKNOWN");
  EXPECT_EQ(to_string(Close{9, false}), "Close { reason: UNKNOWN, session: false }");
}

// A batch: a Frame of three Pushes, then a KeepAlive.
Bytes frame_batch(const FrameHeader& h) {
  auto batch = BBuf::with_capacity(1024);
  EXPECT_TRUE(write_frame_header(batch, h).has_value());
  for (std::string_view p : {"a", "bb", "ccc"}) {
    EXPECT_TRUE(write_network_message(batch, NetworkMessageRef(small_push(p), h.reliability)).has_value());
  }
  EXPECT_TRUE(write_transport_message(batch, {KeepAlive{}}).has_value());
  return {batch.bytes().begin(), batch.bytes().end()};
}

TEST(FrameReader, YieldsTheFramesMessagesAndStopsBeforeTheNextTransportMessage) {
  const Bytes bytes = frame_batch(FrameHeader{Reliability::BestEffort, 77, Priority::Data});
  EXPECT_EQ(bytes[0], 0x05);  // priority Data: no QoS extension, best effort: no R
  QSlice s = QSlice::copy_of(bytes);
  QSliceReader r(s);
  {
    auto frame = FrameReader::open(r);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header(), (FrameHeader{Reliability::BestEffort, 77, Priority::Data}));
    std::vector<NetworkMessage> got;
    while (auto m = frame->next()) got.push_back(std::move(*m));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], (NetworkMessage{small_push("ccc"), Reliability::BestEffort}));
    EXPECT_EQ(r.remaining(), 1u);
  }
  // Not a Frame: nothing, position unchanged.
  EXPECT_FALSE(FrameReader::open(r).has_value());
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(read_transport_message(r).value(), (TransportMessage{KeepAlive{}}));
}

TEST(FrameReader, DroppingItSkipsTheUnreadMessages) {
  const Bytes bytes = frame_batch(FrameHeader{Reliability::Reliable, 1, Priority::InteractiveHigh});
  QSlice s = QSlice::copy_of(bytes);
  QSliceReader r(s);
  {
    auto frame = FrameReader::open(r);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header().ext_qos, Priority::InteractiveHigh);
    ASSERT_TRUE(frame->next().has_value());
  }
  EXPECT_EQ(read_transport_message(r).value(), (TransportMessage{KeepAlive{}}));
}

TEST(FrameReader, BytesThatAreNotANetworkMessageEndTheFrame) {
  Bytes bytes = frame_batch(FrameHeader{});
  bytes.back() = 0x1D;  // a Push header with nothing after it, in place of the KeepAlive
  QSlice s = QSlice::copy_of(bytes);
  QSliceReader r(s);
  auto frame = FrameReader::open(r);
  ASSERT_TRUE(frame.has_value());
  int n = 0;
  while (frame->next()) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(read_transport_message(r).has_value());
}

TEST(Fragment, PayloadRunsToTheEndOfTheBatchAndTheHeaderMustFit) {
  auto batch = BBuf::with_capacity(16);
  const FragmentHeader h{Reliability::Reliable, true, 300, Priority::Data, true, false};
  ASSERT_TRUE(write_fragment_header(batch, h).has_value());
  EXPECT_EQ(Bytes(batch.bytes().begin(), batch.bytes().end()), (Bytes{0xE6, 0xAC, 0x02, 0x02}));
  const std::size_t copied = batch.write_partial(Bytes(100, 0x42));
  EXPECT_EQ(copied, 12u);
  QSlice s = QSlice::copy_of(batch.bytes());
  QSliceReader r(s);
  auto m = std::get<Fragment>(read_transport_message(r).value().body);
  EXPECT_EQ(m.header(), h);
  EXPECT_EQ(m.payload.to_vec(), Bytes(12, 0x42));
  EXPECT_EQ(r.remaining(), 0u);

  auto full = BBuf::with_capacity(3);
  EXPECT_FALSE(write_fragment_header(full, h).has_value());
  EXPECT_EQ(full.len(), 0u);
}

TEST(LowLatency, AcceptsCloseKeepAliveAndEveryNetworkMessage) {
  Interest interest;
  interest.id = 4;
  const Push push = small_push("p");
  const std::vector<TransportMessageLowLatencyRef> cases = {
      {Close{close_reason::kMaxLinks, true}},
      {KeepAlive{}},
      {NetworkMessageRef(push, Reliability::Reliable)},
      {NetworkMessageRef(interest, Reliability::Reliable)},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(to_string(m));
    Bytes out(4, 0);  // the length prefix of a streamed link
    ASSERT_TRUE(serialize_low_latency(out, m).has_value());
    QSlice s = QSlice::copy_of(std::span(out).subspan(4));
    QSliceReader r(s);
    auto back = read_low_latency(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(to_string(*back), to_string(m));
  }
  // A network message read here is Reliable; a transport message other than Close and
  // KeepAlive is refused.
  Bytes out;
  ASSERT_TRUE(serialize_low_latency(out, {NetworkMessageRef(push, Reliability::BestEffort)}).has_value());
  QSlice s = QSlice::copy_of(out);
  QSliceReader r(s);
  EXPECT_EQ(std::get<NetworkMessage>(read_low_latency(r).value().body).reliability, Reliability::Reliable);
  const Bytes frame = encode({Frame{}});
  QSlice fs = QSlice::copy_of(frame);
  QSliceReader fr(fs);
  EXPECT_FALSE(read_low_latency(fr).has_value());
  EXPECT_EQ(fr.remaining(), frame.size());
}

Bytes encode_scouting(const ScoutingMessage& m) {
  Bytes out;
  VecWriter w(out);
  EXPECT_TRUE(write_scouting_message(w, m).has_value());
  return out;
}

TEST(Scouting, ScoutAndHelloRoundTripAndScoutBytesAreFixed) {
  const auto what = WhatAmIMatcher::empty().with(WhatAmI::Router).with(WhatAmI::Client);
  EXPECT_EQ(encode_scouting({Scout{9, what, std::nullopt}}), (Bytes{0x01, 0x09, 0x05}));
  EXPECT_EQ(encode_scouting({Scout{9, what, qid(2)}}), (Bytes{0x01, 0x09, 0x1D, 0xA0, 0xA1}));
  const std::vector<ScoutingMessage> cases = {
      {Scout{9, WhatAmIMatcher::all(), std::nullopt}},
      {Scout{9, WhatAmIMatcher::empty(), qid(16)}},
      {HelloProto{9, WhatAmI::Router, qid(1), {}}},
      {HelloProto{9, WhatAmI::Peer, qid(16),
                  {Locator::from_str("tcp/127.0.0.1:7447").value(), Locator::from_str("udp/[::1]:7447").value()}}},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(to_string(m));
    const Bytes bytes = encode_scouting(m);
    QSlice s = QSlice::copy_of(bytes);
    QSliceReader r(s);
    EXPECT_EQ(read_scouting_message(r).value(), m);
    EXPECT_EQ(r.remaining(), 0u);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      QSlice p = QSlice::copy_of(std::span(bytes.data(), n));
      QSliceReader pr(p);
      EXPECT_FALSE(read_scouting_message(pr).has_value());
      EXPECT_EQ(pr.remaining(), n);
    }
  }
}

TEST(Scouting, MalformedDatagramsFail) {
  const std::vector<Bytes> cases = {
      {0x03, 0x09, 0x01},                   // no such message
      {0x02, 0x09, 0x03, 0xA0},             // role code 3
      {0x22, 0x09, 0x01, 0xA0, 0x01, 0x03, 'a', 'b', 'c'},  // not a locator
      {0x22, 0x09, 0x01, 0xA0, 0x05},       // count without locators
      {0x81, 0x09, 0x01, 0x19},             // unknown mandatory extension
  };
  for (const auto& bytes : cases) {
    QSlice s = QSlice::copy_of(bytes);
    QSliceReader r(s);
    EXPECT_FALSE(read_scouting_message(r).has_value()) << fmt::format("{:02x}", fmt::join(bytes, " "));
    EXPECT_EQ(r.remaining(), bytes.size());
  }
  // A Scout's reader builds the matcher from the three role bits.
  const Bytes scout = {0x01, 0x09, 0xF7 & ~0x08};
  QSlice s = QSlice::copy_of(scout);
  QSliceReader r(s);
  EXPECT_EQ(std::get<Scout>(read_scouting_message(r).value().body).what, WhatAmIMatcher::all());
}

}  // namespace
}  // namespace transport_codec_test
