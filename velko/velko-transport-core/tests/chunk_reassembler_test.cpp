// Reassembly scenarios over a fixture that sends chunks and moves a fake clock.
#include <velko/transport_core/chunk_reassembler.hpp>
#include <velko/transport_core/internal/sequence_filter.hpp>

#include <velko/media_wire/chunk_header.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <random>
#include <set>

namespace {

using namespace velko::transport_core;
using velko::media_wire::ChunkHeader;
using velko::media_wire::MessageKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::byte>;

struct ChunkOptions {
  std::uint8_t flags = 0;
  std::uint64_t capture_us = 0;
  std::size_t size = 4;
  ChunkOrigin origin = ChunkOrigin::Network;
  std::vector<std::uint32_t> ids = {};
};

// The payload of chunk `index` of `frame`: bytes that tell the chunks apart.
Bytes payload_of(std::uint64_t frame, std::uint16_t index, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>(frame * 31 + index * 7 + i);
  return out;
}

Bytes joined(std::uint64_t frame, std::uint16_t count, std::size_t size) {
  Bytes out;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto p = payload_of(frame, i, size);
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

class ReassemblerTest : public ::testing::Test {
 protected:
  void Configure(ChunkReassemblerConfig config) { r_ = ChunkReassembler::create(config); }

  ChunkReassembler::Result Chunk(std::uint64_t frame, std::uint16_t index, std::uint16_t count, std::uint64_t seq,
                                 const ChunkOptions& o = {}) {
    Bytes message(ChunkHeader::size);
    ChunkHeader{.packet_seq = seq, .frame_seq = frame, .capture_us = o.capture_us, .chunk_index = index,
                .chunk_count = count, .flags = o.flags}
        .write(message, MessageKind::VideoChunk);
    auto p = payload_of(frame, index, o.size);
    message.insert(message.end(), p.begin(), p.end());
    return r_.ingest_packet(message, MessageKind::VideoChunk, now_, o.origin, o.ids);
  }
  void Advance(std::uint64_t ms) {
    now_ += ms;
    wall_ += ms;
  }
  std::vector<DroppedFrame> Expire() { return r_.expire(wall_, now_); }
  std::uint64_t WallUs() const { return wall_ * 1000; }

  static bool IsPending(const ChunkReassembler::Result& r) { return std::holds_alternative<ChunkReassembler::Pending>(r); }
  static bool IsDuplicate(const ChunkReassembler::Result& r) {
    return std::holds_alternative<ChunkReassembler::Duplicate>(r);
  }
  static bool IsRejected(const ChunkReassembler::Result& r) { return std::holds_alternative<ChunkReassembler::Rejected>(r); }
  static const ChunkReassembler::Complete* Completed(const ChunkReassembler::Result& r) {
    return std::get_if<ChunkReassembler::Complete>(&r);
  }

  ChunkReassembler r_ = ChunkReassembler::create({});
  std::uint64_t now_ = 1000;
  std::uint64_t wall_ = 1'700'000'000'000;
};

TEST_F(ReassemblerTest, ReverseOrderCompletesOnTheLastEmptySlotInIndexOrder) {
  EXPECT_TRUE(IsPending(Chunk(7, 3, 4, 13)));
  EXPECT_TRUE(IsPending(Chunk(7, 2, 4, 12)));
  EXPECT_TRUE(IsPending(Chunk(7, 1, 4, 11)));
  auto done = Chunk(7, 0, 4, 10, {.flags = 0x09, .capture_us = 55});
  ASSERT_TRUE(Completed(done));
  EXPECT_EQ(Completed(done)->bytes, joined(7, 4, 4));
  EXPECT_EQ(Completed(done)->frame_seq, 7u);
  EXPECT_EQ(Completed(done)->capture_us, 55u);
  EXPECT_TRUE(Completed(done)->keyframe);
  EXPECT_TRUE(Completed(done)->sealed);
  EXPECT_EQ(Completed(done)->summary.direct, 4);
  EXPECT_THAT(Completed(done)->summary.ranges, IsEmpty());
  EXPECT_EQ(r_.pending_frames(), 0u);
  EXPECT_EQ(r_.total_bytes(), 0u);
}

TEST_F(ReassemblerTest, DuplicateAfterCompletionUntilTheFilterForgetsIt) {
  ASSERT_TRUE(Completed(Chunk(1, 0, 1, 5)));
  EXPECT_TRUE(IsDuplicate(Chunk(1, 0, 1, 5)));
  for (std::uint64_t s = 100; s < 100 + 4095; ++s) ASSERT_TRUE(Completed(Chunk(s, 0, 1, s)));
  EXPECT_TRUE(IsDuplicate(Chunk(1, 0, 1, 5)));  // still among the last 4096
  ASSERT_TRUE(Completed(Chunk(9000, 0, 1, 9000)));
  EXPECT_TRUE(Completed(Chunk(1, 0, 1, 5)));  // forgotten: the frame is made anew
  EXPECT_EQ(r_.counters().duplicates, 2u);
}

TEST_F(ReassemblerTest, SecondCopyInAFilledSlotIsDuplicate) {
  EXPECT_TRUE(IsPending(Chunk(1, 0, 2, 5)));
  EXPECT_TRUE(IsDuplicate(Chunk(1, 0, 2, 6)));  // new packet, same slot
  EXPECT_EQ(r_.total_bytes(), 4u);
}

TEST_F(ReassemblerTest, RejectsMalformedAndOversizedChunks) {
  Configure({.max_frame_bytes = 100, .max_chunks_per_frame = 8});
  struct Case {
    const char* name;
    std::uint16_t index, count;
    std::size_t size;
    bool limit;
  };
  const Case cases[] = {
      {"index equal to count", 2, 2, 4, false},
      {"count 0", 0, 0, 4, false},
      {"count above the chunk limit", 0, 9, 4, true},
      {"payload above the frame limit", 0, 1, 101, true},
  };
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = r_.counters();
    EXPECT_TRUE(IsRejected(Chunk(1, c.index, c.count, seq++, {.size = c.size})));
    EXPECT_EQ(r_.counters().rejected, before.rejected + 1);
    EXPECT_EQ(r_.counters().limit_rejections, before.limit_rejections + (c.limit ? 1 : 0));
  }
  // Not a video chunk: an audio chunk, and a header cut short.
  Bytes audio(ChunkHeader::size);
  ChunkHeader{.packet_seq = 50, .chunk_count = 1}.write(audio, MessageKind::AudioChunk);
  EXPECT_TRUE(IsRejected(r_.ingest_packet(audio, MessageKind::VideoChunk, now_, ChunkOrigin::Network)));
  EXPECT_TRUE(Completed(r_.ingest_packet(audio, MessageKind::AudioChunk, now_, ChunkOrigin::Network)));
  EXPECT_TRUE(IsRejected(r_.ingest_packet(std::span(audio).first(31), MessageKind::AudioChunk, now_, ChunkOrigin::Network)));
  EXPECT_EQ(r_.pending_frames(), 0u);
  EXPECT_EQ(r_.counters().ingested, 7u);
}

TEST_F(ReassemblerTest, NewFrameEvictsTheOldestNonKeyframeFirst) {
  for (std::uint64_t f = 0; f < 64; ++f) {
    ASSERT_TRUE(IsPending(Chunk(f, 0, 2, f, {.flags = static_cast<std::uint8_t>(f < 2 ? 0x01 : 0)})));
    Advance(1);
  }
  EXPECT_TRUE(IsPending(Chunk(100, 0, 2, 100)));
  EXPECT_EQ(r_.counters().evicted, 1u);
  EXPECT_EQ(r_.pending_frames(), 64u);
  EXPECT_TRUE(Completed(Chunk(0, 1, 2, 200)));  // the oldest, a keyframe, stayed
  EXPECT_TRUE(Completed(Chunk(3, 1, 2, 203)));  // the next non-keyframe stayed
  EXPECT_TRUE(IsPending(Chunk(2, 1, 2, 202)));  // frame 2 went: made anew, half full
}

TEST_F(ReassemblerTest, KeyframesAreEvictedOnlyWhenNothingElseCanGo) {
  Configure({.max_pending_frames = 2});
  EXPECT_TRUE(IsPending(Chunk(1, 0, 2, 1, {.flags = 0x01})));
  Advance(1);
  EXPECT_TRUE(IsPending(Chunk(2, 0, 2, 2, {.flags = 0x01})));
  Advance(1);
  EXPECT_TRUE(IsPending(Chunk(3, 0, 2, 3)));  // frame 1, the oldest keyframe, goes
  EXPECT_TRUE(IsPending(Chunk(4, 0, 2, 4)));  // frame 3, a non-keyframe, goes before frame 2
  EXPECT_TRUE(Completed(Chunk(2, 1, 2, 5)));
  EXPECT_TRUE(IsPending(Chunk(1, 1, 2, 6)));
}

TEST_F(ReassemblerTest, LateCaptureExpiresANonKeyframeAtOnceWhileAKeyframeWaits) {
  const std::uint64_t captured = WallUs() - 600'000;
  EXPECT_TRUE(IsPending(Chunk(1, 0, 2, 1, {.capture_us = captured})));
  EXPECT_TRUE(IsPending(Chunk(2, 0, 2, 2, {.flags = 0x01, .capture_us = captured})));
  Advance(10);
  auto dropped = Expire();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].frame_seq, 1u);
  EXPECT_EQ(dropped[0].capture_us, captured);
  EXPECT_FALSE(dropped[0].keyframe);
  Advance(4990);
  EXPECT_THAT(Expire(), IsEmpty());  // 5000 ms old: not older than 5000
  Advance(1);
  dropped = Expire();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].keyframe);
  EXPECT_EQ(r_.counters().expired, 2u);
  EXPECT_EQ(r_.total_bytes(), 0u);
}

TEST_F(ReassemblerTest, ExpiredFrameNamesItsMissingChunksAsRanges) {
  for (std::uint16_t i : {0, 1, 2, 6, 7, 8}) EXPECT_TRUE(IsPending(Chunk(4, i, 10, 100 + i)));
  Advance(500);
  EXPECT_THAT(Expire(), IsEmpty());
  Advance(1);
  auto dropped = Expire();
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_THAT(dropped[0].summary.ranges, ElementsAre("3-5", "9"));
  EXPECT_EQ(dropped[0].summary.missing, 4u);
  EXPECT_EQ(dropped[0].summary.direct, 6);
  EXPECT_EQ(dropped[0].summary.chunk_count, 10);
}

TEST_F(ReassemblerTest, ChunkCountMismatchIsRejectedAndLeavesTheFrame) {
  EXPECT_TRUE(IsPending(Chunk(1, 0, 3, 1)));
  EXPECT_TRUE(IsRejected(Chunk(1, 1, 4, 2)));
  EXPECT_EQ(r_.total_bytes(), 4u);
  EXPECT_TRUE(IsDuplicate(Chunk(1, 1, 3, 2)));  // its sequence stayed remembered
  EXPECT_TRUE(IsPending(Chunk(1, 1, 3, 3)));
  auto done = Chunk(1, 2, 3, 4);
  ASSERT_TRUE(Completed(done));
  EXPECT_EQ(Completed(done)->bytes, joined(1, 3, 4));
}

TEST_F(ReassemblerTest, FrameByteLimitDropsTheWholeFrame) {
  Configure({.max_frame_bytes = 10});
  EXPECT_TRUE(IsPending(Chunk(1, 0, 3, 1, {.size = 6})));
  EXPECT_TRUE(IsRejected(Chunk(1, 1, 3, 2, {.size = 6})));
  EXPECT_EQ(r_.pending_frames(), 0u);
  EXPECT_EQ(r_.total_bytes(), 0u);
  EXPECT_EQ(r_.counters().limit_rejections, 1u);
  EXPECT_TRUE(IsDuplicate(Chunk(1, 1, 3, 2, {.size = 4})));  // rejected after the filter
  EXPECT_TRUE(IsPending(Chunk(1, 2, 3, 3, {.size = 4})));    // the frame starts over
}

TEST_F(ReassemblerTest, TotalByteLimitEvictsOtherFramesNonKeyframesFirst) {
  Configure({.max_total_bytes = 20, .max_frame_bytes = 20});
  EXPECT_TRUE(IsPending(Chunk(1, 0, 2, 1, {.flags = 0x01, .size = 8})));
  Advance(1);
  EXPECT_TRUE(IsPending(Chunk(2, 0, 2, 2, {.size = 8})));
  Advance(1);
  EXPECT_TRUE(IsPending(Chunk(3, 0, 2, 3, {.size = 8})));  // frame 2 goes, not the older keyframe
  EXPECT_EQ(r_.total_bytes(), 16u);
  auto done = Chunk(3, 1, 2, 5, {.size = 12});  // 28 bytes: the keyframe goes too
  ASSERT_TRUE(Completed(done));
  EXPECT_EQ(Completed(done)->bytes.size(), 20u);
  EXPECT_EQ(r_.counters().evicted, 2u);
  EXPECT_EQ(r_.pending_frames(), 0u);
  EXPECT_EQ(r_.total_bytes(), 0u);
}

TEST_F(ReassemblerTest, SummaryCountsRebuiltChunksApartAndMergesIdentifiers) {
  EXPECT_TRUE(IsPending(Chunk(5, 0, 5, 1, {.ids = {5, 3}})));
  EXPECT_TRUE(IsPending(Chunk(5, 1, 5, 2, {.origin = ChunkOrigin::Recovered})));
  EXPECT_TRUE(IsPending(Chunk(5, 2, 5, 3, {.origin = ChunkOrigin::Recovered, .ids = {9, 3}})));
  EXPECT_TRUE(IsPending(Chunk(5, 4, 5, 4, {.origin = ChunkOrigin::Reconstructed})));
  auto done = Chunk(5, 3, 5, 5);
  ASSERT_TRUE(Completed(done));
  const FrameSummary& s = Completed(done)->summary;
  EXPECT_THAT(s.ranges, ElementsAre("1-2", "4"));
  EXPECT_EQ(s.recovered, 2u);
  EXPECT_EQ(s.reconstructed, 1u);
  EXPECT_EQ(s.direct, 2);
  EXPECT_EQ(s.missing, 0u);
  EXPECT_THAT(s.ids, ElementsAre(3u, 5u, 9u));
}

TEST(FrameSummary, JoinsRunsOfIndices) {
  struct Case {
    std::vector<std::uint16_t> recovered, missing;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {{}, {3, 4, 5, 9}, {"3-5", "9"}},
      {{0}, {}, {"0"}},
      {{2, 4}, {3, 4}, {"2-4"}},  // an index in both lists counts once
      {{65535}, {65533, 65534}, {"65533-65535"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    PendingFrame f;
    f.recovered = c.recovered;
    EXPECT_EQ(summary(f, c.missing).ranges, c.ranges);
  }
  EXPECT_EQ(format_range(7, 7), "7");
  EXPECT_EQ(format_range(0, 65535), "0-65535");
}

// The filter against a model: a set and a first-in first-out list of the same sequences.
TEST(SequenceFilter, RemembersExactlyTheLatestWindow) {
  for (std::size_t window : {0, 1, 5, 64, 1000}) {
    internal::SequenceFilter filter(window);
    std::set<std::uint64_t> set;
    std::deque<std::uint64_t> order;
    std::mt19937_64 rng(window);
    for (int i = 0; i < 20000; ++i) {
      // Nearby values repeat often; besides them multiples of a large power of two, and the
      // largest value, which the table keeps apart.
      const std::uint64_t pick = rng() % 16;
      const std::uint64_t s = pick == 0   ? std::numeric_limits<std::uint64_t>::max()
                              : pick < 5 ? (rng() % 64) << 40
                                         : rng() % (2 * window + 8);
      const bool expected = set.contains(s);
      ASSERT_EQ(filter.seen_or_remember(s), expected) << "window " << window << " step " << i;
      if (!expected && window > 0) {
        set.insert(s);
        order.push_back(s);
        if (order.size() > window) {
          set.erase(order.front());
          order.pop_front();
        }
      }
      ASSERT_EQ(filter.size(), set.size());
    }
  }
}

}  // namespace
