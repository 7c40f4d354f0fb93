#include <velko/media_wire/big_endian.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/encoder_control.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/media_wire/nack.hpp>
#include <velko/media_wire/nack_report.hpp>
#include <velko/media_wire/whole_frame.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using namespace velko::media_wire;
using Bytes = std::vector<std::byte>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes copy(std::span<const std::byte> b) { return Bytes(b.begin(), b.end()); }

Bytes zeros(std::size_t n) { return Bytes(n, std::byte{0}); }

Bytes be64(std::uint64_t v) {
  Bytes out(8);
  write_be(std::span(out), v);
  return out;
}

Bytes text(std::string_view s) {
  Bytes out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

// A chunk header with distinct bytes in every field, written and read back at its offsets.
TEST(ChunkHeader, WritesEveryFieldAtItsOffset) {
  const ChunkHeader h{.packet_seq = 0x0102030405060708,
                      .frame_seq = 0x1112131415161718,
                      .capture_us = 0x2122232425262728,
                      .chunk_index = 0x3132,
                      .chunk_count = 0x4142,
                      .flags = 0xF9,  // high bits are not written
                      .reliable = true};
  Bytes buf(40, std::byte{0xEE});
  ASSERT_TRUE(h.write(buf, MessageKind::AudioChunk));
  EXPECT_EQ(buf, cat(bytes({15, 1, 0x09, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                            0x31, 0x32, 0x41, 0x42, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}),
                     Bytes(8, std::byte{0xEE})));

  auto parsed = ChunkHeader::parse_typed(buf, MessageKind::AudioChunk);
  ASSERT_TRUE(parsed);
  ChunkHeader expected = h;
  expected.flags = 0x09;
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(chunk_payload(buf).size(), 8u);
}

TEST(ChunkHeader, BareHeaderParsesWithEmptyPayload) {
  Bytes buf(32);
  ASSERT_TRUE(ChunkHeader{.chunk_count = 1}.write(buf, MessageKind::VideoChunk));
  auto h = ChunkHeader::parse(buf);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->chunk_count, 1);
  EXPECT_FALSE(h->reliable);
  EXPECT_TRUE(chunk_payload(buf).empty());
}

TEST(ChunkHeader, WriteIntoShortBufferLeavesItUnchanged) {
  Bytes buf(31, std::byte{0x5A});
  const ChunkHeader h{.packet_seq = 7, .reliable = true};
  EXPECT_FALSE(h.write(buf, MessageKind::VideoChunk));
  EXPECT_EQ(buf, Bytes(31, std::byte{0x5A}));
}

Bytes video_chunk_bytes() {
  Bytes buf(36);
  ChunkHeader{.packet_seq = 9, .frame_seq = 4, .chunk_index = 0, .chunk_count = 1}.write(buf, MessageKind::VideoChunk);
  return buf;
}

TEST(ChunkHeader, RejectsMalformedHeaders) {
  struct Case {
    const char* name;
    Bytes message;
    MessageKind kind;
    bool parses;
    bool reliable = false;
  };
  // The chunk with byte `at` set to `value`; at 31, the chunk cut to 31 bytes.
  auto with = [](std::size_t at, int value) {
    Bytes b = video_chunk_bytes();
    b[at] = static_cast<std::byte>(value);
    if (at == 31) b.resize(31);
    return b;
  };
  const Case cases[] = {
      {.name = "31 bytes", .message = with(31, 0),
       .kind = MessageKind::VideoChunk, .parses = false},
      {.name = "version 2", .message = with(1, 2), .kind = MessageKind::VideoChunk, .parses = false},
      {.name = "video chunk read as audio", .message = video_chunk_bytes(), .kind = MessageKind::AudioChunk,
       .parses = false},
      {.name = "kind 13", .message = with(0, 13), .kind = MessageKind::VideoChunk, .parses = false},
      {.name = "reliable byte 2", .message = with(3, 2), .kind = MessageKind::VideoChunk, .parses = true,
       .reliable = false},
      {.name = "reliable byte 1", .message = with(3, 1), .kind = MessageKind::VideoChunk, .parses = true,
       .reliable = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ChunkHeader::parse_typed(c.message, c.kind);
    ASSERT_EQ(h.has_value(), c.parses);
    if (h) {
      EXPECT_EQ(h->reliable, c.reliable);
      EXPECT_EQ(h->packet_seq, 9u);
    }
  }
}

TEST(WholeFrame, WritesKinds5And10WithEachFlag) {
  const Bytes payload = bytes({0, 0, 1, 0x65, 0xAB});
  for (auto [time_kind, kind_byte] : {std::pair{FrameTime::SincePublisherStart, 5}, std::pair{FrameTime::Capture, 10}}) {
    for (std::uint8_t flag : {frame_flags::keyframe, frame_flags::long_term_reference, frame_flags::sealed}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind_byte << " flag " << int(flag));
      Bytes out = bytes({0x77});  // appended after what is there
      WholeFrameHeader{.time_kind = time_kind, .flags = flag, .sequence = 0x0A0B, .time_us = 0x01020304}.append(
          out, payload);
      EXPECT_EQ(out, cat(cat(bytes({0x77, kind_byte, flag}), cat(be64(0x0A0B), be64(0x01020304))), payload));

      auto f = parse_whole_frame(std::span(out).subspan(1));
      ASSERT_TRUE(f);
      EXPECT_EQ(f->sequence, 0x0A0Bu);
      EXPECT_EQ(f->flags, flag);
      EXPECT_EQ(*f->keyframe, flag == frame_flags::keyframe);
      EXPECT_EQ(f->capture_us.has_value(), kind_byte == 10);
      EXPECT_TRUE(std::ranges::equal(f->payload, payload));
    }
  }
}

// Each accepted form: where sequence, time and payload sit, and where its keyframe flag and
// capture time come from.
TEST(WholeFrame, ReadsEveryAcceptedForm) {
  const Bytes seq_time = cat(be64(42), be64(1000));
  const Bytes au = bytes({0xAA, 0xBB});
  struct Case {
    const char* name;
    Bytes message;
    std::optional<bool> keyframe;
    std::optional<std::uint64_t> capture;
  };
  const Case cases[] = {
      {"kind 0", cat(cat(bytes({0}), seq_time), au), std::nullopt, std::nullopt},
      {"kind 2 skips nine bytes", cat(cat(cat(bytes({2}), Bytes(9, std::byte{0xFF})), seq_time), au), std::nullopt,
       std::nullopt},
      {"kind 5", cat(cat(bytes({5, 1}), seq_time), au), true, std::nullopt},
      {"kind 6 skips nine bytes", cat(cat(cat(bytes({6, 0}), Bytes(9, std::byte{0xFF})), seq_time), au), false,
       std::nullopt},
      {"kind 8", cat(cat(bytes({8, 1}), seq_time), au), true, 1000},
      {"kind 10", cat(cat(bytes({10, 0}), seq_time), au), false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse_whole_frame(c.message);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sequence, 42u);
    EXPECT_EQ(f->time_us, 1000u);
    EXPECT_EQ(f->keyframe, c.keyframe);
    EXPECT_EQ(f->capture_us, c.capture);
    EXPECT_TRUE(std::ranges::equal(f->payload, au));
  }
}

TEST(WholeFrame, MalformedOrTimelessFrames) {
  struct Case {
    const char* name;
    Bytes message;
    bool parses;
    std::optional<std::uint64_t> capture = std::nullopt;
    std::size_t payload = 0;
  };
  const Case cases[] = {
      {.name = "empty", .message = {}, .parses = false},
      {.name = "kind 0 of 16 bytes", .message = cat(bytes({0}), zeros(15)), .parses = false},
      {.name = "kind 2 of 25 bytes", .message = cat(bytes({2}), zeros(24)), .parses = false},
      {.name = "kind 5 of 17 bytes", .message = cat(bytes({5}), zeros(16)), .parses = false},
      {.name = "kind 6 of 26 bytes", .message = cat(bytes({6}), zeros(25)), .parses = false},
      {.name = "kind 8 of 17 bytes", .message = cat(bytes({8}), zeros(16)), .parses = false},
      {.name = "kind 10 of 17 bytes", .message = cat(bytes({10}), zeros(16)), .parses = false},
      {.name = "kind 12 is no whole frame", .message = cat(bytes({12}), zeros(40)), .parses = false},
      {.name = "kind 8 of 18 bytes: empty frame", .message = cat(bytes({8, 1}), zeros(16)), .parses = true},
      {.name = "kind 10 with time 0", .message = cat(bytes({10, 0}), zeros(20)), .parses = true, .payload = 4},
      {.name = "kind 5 never has a capture time",
       .message = cat(cat(bytes({5, 0}), cat(be64(1), be64(99))), bytes({1})), .parses = true, .payload = 1},
      {.name = "kind 8 with a time", .message = cat(bytes({8, 0}), cat(be64(1), be64(99))), .parses = true,
       .capture = 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse_whole_frame(c.message);
    ASSERT_EQ(f.has_value(), c.parses);
    if (f) {
      EXPECT_EQ(f->capture_us, c.capture);
      EXPECT_EQ(f->payload.size(), c.payload);
    }
  }
}

TEST(WholeFrame, KeyframeFromNalTypes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> first_bytes;
    bool keyframe;
  };
  const Case cases[] = {
      {"H.264 IDR", {0x67, 0x68, 0x65}, true},
      {"H.265 IDR_W_RADL (19)", {0x26}, true},
      {"H.265 IDR_N_LP (20)", {0x28}, true},
      {"lone H.265 CRA (21)", {0x2A}, true},
      {"H.265 type 22 is no keyframe", {0x2C}, false},
      {"H.264 non-IDR slice", {0x41}, false},
      {"no NAL units", {}, false},
      // 0x25 is H.264 type 5 and H.265 type 18: the H.264 reading comes first.
      {"H.264 IDR that reads as H.265 type 18", {0x25}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyframe_from_nal_types(c.first_bytes), c.keyframe);
  }
}

TEST(Nack, DatagramForm) {
  auto one = parse_nack(cat(bytes({13, 1, 0, 1}), be64(0x0102030405060708)));
  ASSERT_TRUE(one);
  EXPECT_THAT(*one, ElementsAre(0x0102030405060708u));

  auto two = parse_nack(cat(cat(bytes({13, 1, 0, 2}), be64(9)), be64(3)));
  ASSERT_TRUE(two);
  EXPECT_THAT(*two, ElementsAre(9u, 3u));  // message order

  auto none = parse_nack(bytes({13, 1, 0, 0}));
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST(Nack, MalformedDatagramForms) {
  const std::pair<const char*, Bytes> cases[] = {
      {"trailing byte", cat(cat(bytes({13, 1, 0, 1}), be64(5)), bytes({0}))},
      {"one sequence short", cat(bytes({13, 1, 0, 2}), be64(5))},
      {"three bytes", bytes({13, 1, 0})},
      {"version 2", bytes({13, 2, 0, 0})},
      {"kind 12", bytes({12, 1, 0, 0})},
      {"count 65535, nothing behind it", bytes({13, 1, 0xFF, 0xFF})},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_nack(message));
  }
}

TEST(Nack, PubSubForm) {
  auto accepted = parse_pubsub_nack(cat(cat(bytes({0, 1}), be64(77)), bytes({0xFF})));  // 11 bytes, n = 1
  ASSERT_TRUE(std::holds_alternative<NackSequences>(accepted));
  EXPECT_THAT(std::get<NackSequences>(accepted).sequences, ElementsAre(77u));

  auto truncated = parse_pubsub_nack(cat(bytes({0, 2}), be64(77)));  // 10 bytes, n = 2
  ASSERT_TRUE(std::holds_alternative<NackTruncated>(truncated));
  EXPECT_EQ(std::get<NackTruncated>(truncated).expected, 18u);
  EXPECT_EQ(std::get<NackTruncated>(truncated).actual, 10u);

  EXPECT_TRUE(std::holds_alternative<NackIgnored>(parse_pubsub_nack(bytes({}))));
  EXPECT_TRUE(std::holds_alternative<NackIgnored>(parse_pubsub_nack(bytes({5}))));
  auto empty = parse_pubsub_nack(bytes({0, 0}));
  ASSERT_TRUE(std::holds_alternative<NackSequences>(empty));
  EXPECT_THAT(std::get<NackSequences>(empty).sequences, IsEmpty());
}

TEST(NackReport, RoundsToTheNearestMicrosecond) {
  EXPECT_EQ(copy(nack_report(0x01020304 + 0.5)), bytes({9, 1, 2, 3, 5}));
  EXPECT_EQ(copy(nack_report(1499.4)), bytes({9, 0, 0, 0x05, 0xDB}));
  EXPECT_EQ(copy(nack_report(-3)), bytes({9, 0, 0, 0, 0}));
  EXPECT_EQ(copy(nack_report(std::numeric_limits<double>::quiet_NaN())), bytes({9, 0, 0, 0, 0}));
  EXPECT_EQ(copy(nack_report(1e12)), bytes({9, 0xFF, 0xFF, 0xFF, 0xFF}));

  const auto report = nack_report(1500);
  EXPECT_EQ(parse_nack_report(report), 1500u);
  EXPECT_FALSE(parse_nack_report(std::span(report).first(4)));
  EXPECT_FALSE(parse_nack_report(bytes({10, 0, 0, 0, 1})));
}

TEST(EncoderControl, KeyframeRequestBytes) {
  EXPECT_EQ(copy(keyframe_request()), bytes({1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(parse_encoder_control(keyframe_request()), EncoderCommand{KeyframeRequest{1}});
}

TEST(EncoderControl, WritesAndReadsEveryCommand) {
  const EncoderCommand commands[] = {KeyframeRequest{1}, KeyframeRequest{2}, CodecSwitch{"x264enc"},
                                     LongTermReferenceAck{0x0102030405060708}};
  const Bytes expected[] = {
      bytes({1, 1, 0, 0, 0, 0, 0, 0}),
      bytes({2, 1, 0, 0, 0, 0, 0, 0}),
      cat(bytes({4, 1, 0, 0, 0, 0, 0, 0}), text("x264enc")),
      cat(bytes({5, 1, 0, 0, 0, 0, 0, 0}), be64(0x0102030405060708)),
  };
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    Bytes out = bytes({0xEE});  // replaced
    write_encoder_control(out, commands[i]);
    EXPECT_EQ(out, expected[i]);
    EXPECT_EQ(parse_encoder_control(out), commands[i]);
  }
}

TEST(EncoderControl, IgnoredMessages) {
  const std::pair<const char*, Bytes> ignored[] = {
      {"7 bytes", bytes({1, 1, 0, 0, 0, 0, 0})},
      {"version 2", bytes({1, 2, 0, 0, 0, 0, 0, 0})},
      {"command 3", bytes({3, 1, 0, 0, 0, 0, 0, 0})},
      {"codec switch of exactly 8 bytes", bytes({4, 1, 0, 0, 0, 0, 0, 0})},
      {"codec switch of white space", cat(bytes({4, 1, 0, 0, 0, 0, 0, 0}), text(" \t\r\n "))},
      {"codec switch of invalid UTF-8", cat(bytes({4, 1, 0, 0, 0, 0, 0, 0}), bytes({'x', 0xC0, 0xAF}))},
      {"acknowledgement of 15 bytes", bytes({5, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7})},
  };
  for (const auto& [name, message] : ignored) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_encoder_control(message));
  }
}

TEST(EncoderControl, CodecNameIsTrimmedAndReservedBytesAreNotRead) {
  const Bytes message = cat(bytes({4, 1, 9, 9, 9, 9, 9, 9}), text("  nvh264enc \n"));
  auto c = parse_encoder_control(message);  // the name points into `message`
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<CodecSwitch>(*c).encoder, "nvh264enc");

  auto ack = parse_encoder_control(cat(cat(bytes({5, 1, 0, 0, 0, 0, 0, 0}), be64(12)), bytes({0xFF})));
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<LongTermReferenceAck>(*ack).sequence, 12u);
}

TEST(MessageKind, OfPayload) {
  EXPECT_EQ(message_kind_of(bytes({12, 1})), MessageKind::VideoChunk);
  EXPECT_EQ(message_kind_of(bytes({9, 0, 0, 0, 1})), MessageKind::NackReport);
  EXPECT_FALSE(message_kind_of(bytes({12})));   // under 2 bytes
  EXPECT_FALSE(message_kind_of(bytes({1, 1})));  // no such kind
  EXPECT_FALSE(message_kind_of(bytes({17, 1})));
}

}  // namespace
