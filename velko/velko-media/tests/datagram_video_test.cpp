#include <velko/media/datagram_video.hpp>

#include <velko/media_wire/chunk_header.hpp>

#include <qurel/buffers/vec_buffer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace velko::media::datagram_video {
namespace {

using namespace std::chrono_literals;
using media_wire::ChunkHeader;

const Instant t0 = Instant{} + 1h;

qurel_video::VideoFrame frame_of(std::size_t size, bool keyframe = false) {
  qurel_video::VideoFrame frame;
  frame.data.resize(size);
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 1 << 20); ++i) frame.data[i] = static_cast<std::byte>(i * 7);
  frame.keyframe = keyframe;
  frame.capture_us = 1234;
  return frame;
}

ChunkHeader header_of(const ChunkMessage& chunk) { return ChunkHeader::parse(bytes_of(*chunk)).value(); }

TEST(ChunkPayload, LeavesRoomForTheHeaderAndARepairOfTheWindow) {
  struct Row {
    std::uint16_t pmtu;
    std::size_t window;
    std::size_t payload;
  };
  for (const Row& row : {Row{1200, 8, 1040}, Row{400, 32, 256}, Row{1000, 8, 911}, Row{1000, 16, 871},
                         Row{1200, 16, 1040}, Row{60, 1, 256}}) {
    EXPECT_EQ(chunk_payload_for(row.pmtu, row.window), row.payload) << row.pmtu << " " << row.window;
  }
}

TEST(PmtuTable, KeepsTheSmallestMtuOfTheLastTenSecondsByItsSamplingTime) {
  PmtuTable table;
  EXPECT_EQ(table.refresh(t0, std::nullopt, 0, {}), std::nullopt);
  EXPECT_EQ(table.refresh(t0, 1, 1400, t0), 1400);
  EXPECT_EQ(table.refresh(t0 + 1s, 2, 1200, t0 + 1s), 1200);
  EXPECT_EQ(table.refresh(t0 + 2s, 3, 0, t0 + 2s), 1200);  // no path MTU yet: not taken
  EXPECT_EQ(table.size(), 2u);
  // Connection 2's last record, read again and again, ages by when it was sampled.
  EXPECT_EQ(table.refresh(t0 + 10s + 999ms, 2, 1200, t0 + 1s), 1200);
  EXPECT_EQ(table.refresh(t0 + 11s, 2, 1200, t0 + 1s), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

TEST(FrameChunker, NumbersFromOneAndCutsToThePayload) {
  FrameChunker chunker{.chunk_payload = 1000};
  std::vector<ChunkMessage> chunks;
  ASSERT_TRUE(prepare_frame_chunks(chunker, frame_of(2500, true), false, "k", std::nullopt, chunks));
  ASSERT_EQ(chunks.size(), 3u);
  std::vector<std::byte> joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkHeader h = header_of(chunks[i]);
    EXPECT_EQ(h.packet_seq, i + 1);
    EXPECT_EQ(h.frame_seq, 1u);
    EXPECT_EQ(h.chunk_index, i);
    EXPECT_EQ(h.chunk_count, 3u);
    EXPECT_EQ(h.capture_us, 1234u);
    EXPECT_EQ(h.flags, media_wire::chunk_flags::keyframe);
    EXPECT_FALSE(h.reliable);
    const auto payload = media_wire::chunk_payload(bytes_of(*chunks[i]));
    joined.insert(joined.end(), payload.begin(), payload.end());
  }
  EXPECT_EQ(joined, frame_of(2500).data);

  ASSERT_TRUE(prepare_frame_chunks(chunker, frame_of(0), false, "k", std::nullopt, chunks));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->bytes().size(), ChunkHeader::size);
  EXPECT_EQ(header_of(chunks[0]).chunk_count, 1u);
  EXPECT_EQ(header_of(chunks[0]).frame_seq, 2u);

  ASSERT_TRUE(prepare_frame_chunks(chunker, frame_of(5000), true, "k", std::nullopt, chunks));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->bytes()[3], 1);  // reliable
  EXPECT_EQ(chunks[0]->bytes().size(), ChunkHeader::size + 5000);
  EXPECT_EQ(header_of(chunks[0]).packet_seq, 5u);
}

TEST(FrameChunker, RefusesAFrameOfMoreThan65535Chunks) {
  FrameChunker chunker{.chunk_payload = 1024};
  std::vector<ChunkMessage> chunks;
  const auto refused = prepare_frame_chunks(chunker, frame_of(67'108'864), false, "k", std::nullopt, chunks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid argument: frame too large to chunk: 67108864 bytes / 1024 per chunk = 65536 chunks (max 65535)");
  EXPECT_TRUE(chunks.empty());
}

TEST(FrameChunker, SealsTheFrameForTheKeyAndFlagsEveryChunk) {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  const core::E2eCipher cipher(key);
  FrameChunker chunker{.chunk_payload = 256};
  std::vector<ChunkMessage> chunks;
  ASSERT_TRUE(prepare_frame_chunks(chunker, frame_of(1000), false, "velko/o/r/video/t", cipher, chunks));
  std::vector<std::uint8_t> envelope;
  for (const ChunkMessage& chunk : chunks) {
    EXPECT_EQ(header_of(chunk).flags & media_wire::chunk_flags::sealed, media_wire::chunk_flags::sealed);
    const auto payload = chunk->bytes().subspan(ChunkHeader::size);
    envelope.insert(envelope.end(), payload.begin(), payload.end());
  }
  const auto opened = cipher.open("velko/o/r/video/t", envelope);
  ASSERT_TRUE(opened);
  const std::vector<std::byte> plain = frame_of(1000).data;
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), reinterpret_cast<const std::uint8_t*>(plain.data())));
}

TEST(RetransmitBuffer, HoldsTheNewestAndFindsBySequence) {
  RetransmitBuffer buffer(3);
  for (std::uint64_t seq = 10; seq < 15; ++seq) {
    buffer.push(seq, t0, std::make_shared<qurel::buffers::VecBuffer>(std::vector<std::uint8_t>{static_cast<std::uint8_t>(seq)}));
  }
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer.find(11), nullptr);
  ASSERT_NE(buffer.find(12), nullptr);
  EXPECT_EQ(buffer.find(12)->message->bytes()[0], 12);
  EXPECT_EQ(buffer.find(14)->packet_seq, 14u);
  EXPECT_EQ(buffer.find(15), nullptr);
}

TEST(RetxDedup, RemembersAResendForTheHoldAndAtMostCapSequences) {
  RetxDedup dedup(40ms, 2);
  dedup.record_send(1, t0);
  EXPECT_TRUE(dedup.recently_sent(1, t0 + 39ms));
  EXPECT_FALSE(dedup.recently_sent(1, t0 + 40ms));
  dedup.record_send(2, t0 + 10ms);
  dedup.record_send(3, t0 + 20ms);  // the cap forgets 1
  EXPECT_FALSE(dedup.recently_sent(1, t0 + 20ms));
  EXPECT_TRUE(dedup.recently_sent(2, t0 + 20ms));
  dedup.expire(t0 + 55ms);  // 2 was re-sent 45 ms before
  EXPECT_EQ(dedup.size(), 1u);
  EXPECT_TRUE(dedup.recently_sent(3, t0 + 55ms));
}

TEST(NackStatsWindow, ReportsEveryTenSecondsWhenNacksCame) {
  NackStatsWindow window(t0);
  window.counts().nacks_in = 4;
  window.counts().retransmitted = 2;
  window.counts().pframe_skipped = 1;
  window.counts().deduplicated = 1;
  EXPECT_EQ(window.roll("key", t0 + 9s), std::nullopt);
  EXPECT_EQ(window.roll("key", t0 + 10s),
            "[key] nacks_in=4 retransmitted=2 not_found=0 deduped=1 pframe_skipped=1");
  EXPECT_EQ(window.counts().nacks_in, 0u);
  EXPECT_EQ(window.roll("key", t0 + 20s), std::nullopt);  // a quiet window: no line
  window.counts().nacks_in = 1;
  EXPECT_EQ(window.roll("key", t0 + 29s), std::nullopt);  // the quiet one restarted the window
}

}  // namespace
}  // namespace velko::media::datagram_video
