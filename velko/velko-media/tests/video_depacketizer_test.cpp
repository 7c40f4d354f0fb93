// The depacketizer: every message form, chunks with RLNC repair, and a publisher's restart.
#include <velko/media/video_depacketizer.hpp>
#include <velko/media/video_receive_frames.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

namespace vr = velko::media::video_receive;
namespace mw = velko::media_wire;
namespace tc = velko::transport_core;
using Bytes = std::vector<std::byte>;

void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>(v >> shift));
}

// A whole frame of `kind`: the flags byte where the form has one, the 9 unread bytes of kinds
// 2 and 6, then sequence, time and the access unit.
Bytes whole(std::uint8_t kind, std::uint8_t flags, std::uint64_t seq, std::uint64_t time, Bytes au) {
  Bytes out{std::byte{kind}};
  if (kind != 0 && kind != 2) out.push_back(std::byte{flags});
  if (kind == 2 || kind == 6) out.insert(out.end(), 9, std::byte{0x77});
  put_u64(out, seq);
  put_u64(out, time);
  out.insert(out.end(), au.begin(), au.end());
  return out;
}

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Bytes truncated(Bytes message, std::size_t size) {
  message.resize(size);
  return message;
}

// A well-formed audio chunk of one chunk: never a video frame.
Bytes audio_chunk() {
  Bytes message(mw::ChunkHeader::size + 4, std::byte{0});
  mw::ChunkHeader{.packet_seq = 1, .frame_seq = 1, .capture_us = 0, .chunk_index = 0, .chunk_count = 1, .flags = 0,
                  .reliable = false}
      .write(message, mw::MessageKind::AudioChunk);
  return message;
}

TEST(VideoDepacketizer, ReadsEveryWholeFrameFormAndIgnoresTheRest) {
  struct Case {
    const char* name;
    Bytes message;
    std::optional<vr::EncodedFrame> frame;
  } cases[] = {
      {"one byte", bytes({5}), std::nullopt},
      {"kind 0 of 16 bytes", truncated(whole(0, 0, 1, 2, {}), 16), std::nullopt},
      {"kind 6 of 26 bytes", truncated(whole(6, 1, 1, 2, {}), 26), std::nullopt},
      {"kind 8 of exactly 18 bytes: empty data", whole(8, 1, 7, 99, {}),
       vr::EncodedFrame{.capture_timestamp_us = 99, .data = {}, .sequence = 7, .keyframe = true}},
      {"kind 10 with time 0: no capture time", whole(10, 0, 8, 0, bytes({1, 2})),
       vr::EncodedFrame{.capture_timestamp_us = std::nullopt, .data = {1, 2}, .sequence = 8, .keyframe = false}},
      {"kind 5 never carries a capture time", whole(5, 1, 9, 1234, bytes({3})),
       vr::EncodedFrame{.capture_timestamp_us = std::nullopt, .data = {3}, .sequence = 9, .keyframe = true}},
      {"kind 2 skips its 9 bytes", whole(2, 0, 10, 5, bytes({0, 0, 1, 0x41})),
       vr::EncodedFrame{.capture_timestamp_us = std::nullopt, .data = {0, 0, 1, 0x41}, .sequence = 10, .keyframe = false}},
      {"kind 0 H.264 IDR", whole(0, 0, 11, 5, bytes({0, 0, 1, 0x65, 0x88})),
       vr::EncodedFrame{.capture_timestamp_us = std::nullopt, .data = {0, 0, 1, 0x65, 0x88}, .sequence = 11, .keyframe = true}},
      {"kind 0 H.265 IDR (type 19)", whole(0, 0, 12, 5, bytes({0, 0, 1, 0x26, 0x01})),
       vr::EncodedFrame{.capture_timestamp_us = std::nullopt, .data = {0, 0, 1, 0x26, 0x01}, .sequence = 12, .keyframe = true}},
      {"kind 0 P slice only", whole(0, 0, 13, 5, bytes({0, 0, 1, 0x41, 0x9A})),
       vr::EncodedFrame{.capture_timestamp_us = std::nullopt, .data = {0, 0, 1, 0x41, 0x9A}, .sequence = 13, .keyframe = false}},
      {"kind 9 (NACK report)", bytes({9, 0, 0, 1, 0}), std::nullopt},
      {"kind 13 (NACK)", bytes({13, 1, 0, 0}), std::nullopt},
      {"kind 15 (audio chunk)", audio_chunk(), std::nullopt},
      {"kind 16 (audio repair)", bytes({16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), std::nullopt},
      {"a chunk of another version", bytes({12, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0,
                                            0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5}),
       std::nullopt},
  };
  for (auto& c : cases) {
    auto depacketizer = vr::VideoDepacketizer::create();
    std::vector<vr::EncodedFrame> out;
    EXPECT_EQ(depacketizer.ingest_at(c.message, out, 0, 0), 0u) << c.name;
    if (!c.frame) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].capture_timestamp_us, c.frame->capture_timestamp_us) << c.name;
    EXPECT_EQ(out[0].data, c.frame->data) << c.name;
    EXPECT_EQ(out[0].sequence, c.frame->sequence) << c.name;
    EXPECT_EQ(out[0].keyframe, c.frame->keyframe) << c.name;
  }
}

// A sender of chunk messages with RLNC repair, as the datagram publisher numbers them.
class ChunkStream {
 public:
  explicit ChunkStream(std::size_t window = 8, float rate = 0.5F) : encoder_(tc::SlidingWindowEncoder::create(window, rate)) {}

  // The messages of one frame cut into `chunks` chunks of 100 bytes (chunks, then the repairs
  // each one made due).
  std::vector<Bytes> frame(std::uint64_t frame_seq, std::uint16_t chunks, bool keyframe, std::uint64_t capture_us) {
    std::vector<Bytes> messages;
    for (std::uint16_t i = 0; i < chunks; ++i) {
      Bytes message(mw::ChunkHeader::size + 100);
      mw::ChunkHeader header{.packet_seq = ++packet_seq_,
                             .frame_seq = frame_seq,
                             .capture_us = capture_us,
                             .chunk_index = i,
                             .chunk_count = chunks,
                             .flags = static_cast<std::uint8_t>(keyframe ? 0x01 : 0),
                             .reliable = false};
      header.write(message, mw::MessageKind::VideoChunk);
      for (std::size_t b = 0; b < 100; ++b) {
        message[mw::ChunkHeader::size + b] = static_cast<std::byte>(frame_seq * 31 + i * 7 + b);
      }
      auto added = encoder_.add_packet(header.packet_seq, message);
      messages.push_back(message);
      for (auto& repair : added.repairs) {
        Bytes m{std::byte{14}};
        m.insert(m.end(), repair.begin(), repair.end());
        messages.push_back(std::move(m));
      }
    }
    return messages;
  }

 private:
  tc::SlidingWindowEncoder encoder_;
  std::uint64_t packet_seq_ = 0;
};

std::vector<std::uint8_t> frame_bytes(std::uint64_t frame_seq, std::uint16_t chunks) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t i = 0; i < chunks; ++i) {
    for (std::size_t b = 0; b < 100; ++b) out.push_back(static_cast<std::uint8_t>(frame_seq * 31 + i * 7 + b));
  }
  return out;
}

TEST(VideoDepacketizer, RebuildsChunkedFramesAndRepairsALostChunk) {
  ChunkStream stream;
  auto depacketizer = vr::VideoDepacketizer::create();
  std::vector<vr::EncodedFrame> out;
  std::size_t recovered = 0;
  auto messages = stream.frame(1, 4, true, 5000);
  ASSERT_EQ(messages[1][0], std::byte{12});
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i == 1) continue;  // the second chunk is lost
    recovered += depacketizer.ingest_at(messages[i], out, 10, 0);
  }
  EXPECT_EQ(recovered, 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, frame_bytes(1, 4));
  EXPECT_EQ(out[0].sequence, 1u);
  EXPECT_TRUE(out[0].keyframe);
  EXPECT_EQ(out[0].capture_timestamp_us, 5000u);
}

TEST(VideoDepacketizer, ExpiresAnIncompleteFrameBeforeTheNextChunk) {
  ChunkStream stream(8, 0.0F);
  auto depacketizer = vr::VideoDepacketizer::create();
  std::vector<vr::EncodedFrame> out;
  auto first = stream.frame(1, 2, false, 0);
  depacketizer.ingest_at(first[0], out, 0, 0);
  EXPECT_EQ(depacketizer.reassembler().pending_frames(), 1u);
  auto second = stream.frame(2, 1, false, 0);
  depacketizer.ingest_at(second[0], out, 501, 0);  // past the 500 ms frame timeout
  EXPECT_EQ(depacketizer.reassembler().pending_frames(), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].sequence, 2u);
}

// A robot's publisher restarts and numbers its chunks from 1 again: the old engines would take
// the new chunks for duplicates and prune every new repair.
TEST(VideoDepacketizer, ANewStreamAfterARestartIsReceivedAndRepaired) {
  auto depacketizer = vr::VideoDepacketizer::create();
  std::vector<vr::EncodedFrame> out;
  {
    ChunkStream old_stream;
    for (std::uint64_t f = 1; f <= 1250; ++f) {
      for (auto& m : old_stream.frame(f, 4, f == 1, 0)) depacketizer.ingest_at(m, out, f, 0);
    }
  }
  ASSERT_EQ(out.size(), 1250u);
  out.clear();
  ChunkStream new_stream;
  std::size_t recovered = 0;
  for (std::uint64_t f = 1; f <= 20; ++f) {
    auto messages = new_stream.frame(f, 4, f == 1, 0);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i == 1) continue;  // the second chunk of every frame is lost
      recovered += depacketizer.ingest_at(messages[i], out, 2000 + f, 0);
    }
  }
  EXPECT_EQ(out.size(), 20u);
  EXPECT_EQ(recovered, 20u);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().data, frame_bytes(20, 4));
}

TEST(Codec, ParsesNamesTrimmedAndInAnyCase) {
  EXPECT_EQ(vr::Codec::from_str(" HEVC "), vr::Codec::H265);
  EXPECT_EQ(vr::Codec::from_str("avc"), vr::Codec::H264);
  EXPECT_EQ(vr::Codec::from_str("H264"), vr::Codec::H264);
  EXPECT_EQ(vr::Codec::from_str("\tAv1\n"), vr::Codec::Av1);
  EXPECT_EQ(vr::Codec::from_str(""), std::nullopt);
  EXPECT_EQ(vr::Codec::from_str("vp9"), std::nullopt);
  EXPECT_EQ(fmt::format("{}", vr::Codec(vr::Codec::Av1)), "Av1");
}

}  // namespace
