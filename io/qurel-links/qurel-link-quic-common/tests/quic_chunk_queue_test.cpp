// A stream's byte queue: bytes leave in the order they came across chunk boundaries, and bytes
// put back in front (what a cancelled read's buffer had taken) leave before the queued ones.
#include "engine/chunk_queue.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using qurel::links::quic::detail::ChunkPool;
using qurel::links::quic::detail::ChunkQueue;
using qurel::links::quic::detail::kChunkSize;

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * seed + i / 1000 + seed);
  return out;
}

TEST(QuicChunkQueue, BytesPutBackInFrontLeaveBeforeTheQueuedOnesInOrder) {
  struct Row {
    const char* name;
    std::size_t queued;
    // Taken from the queue before the bytes are put back.
    std::size_t taken_first;
    std::size_t put_back;
  };
  const Row rows[] = {
      {"into an empty queue", 0, 0, 5000},
      {"before bytes that span chunks", 2 * kChunkSize + 1000, 0, kChunkSize + 3},
      {"after part of the queue was taken", 3 * kChunkSize + 7, kChunkSize + 12345, 100},
      {"into a queue emptied by takes", 4000, 4000, 2 * kChunkSize},
      {"nothing", 1000, 10, 0},
  };
  ChunkPool pool(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChunkQueue queue;
    const std::vector<std::uint8_t> queued = pattern(row.queued, 7);
    const std::vector<std::uint8_t> back = pattern(row.put_back, 13);
    queue.append(queued, pool);
    std::vector<std::uint8_t> first(row.taken_first);
    ASSERT_EQ(queue.take(first, pool), row.taken_first);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), queued.begin()));
    queue.prepend(back, pool);
    ASSERT_EQ(queue.size(), row.put_back + row.queued - row.taken_first);
    std::vector<std::uint8_t> expected = back;
    expected.insert(expected.end(), queued.begin() + static_cast<std::ptrdiff_t>(row.taken_first), queued.end());
    // Taken in pieces that do not match the chunks, then appended to again.
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> piece(5000);
    while (queue.size() > 0) got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(queue.take(piece, pool)));
    EXPECT_TRUE(got == expected);
    const std::vector<std::uint8_t> later = pattern(300, 3);
    queue.append(later, pool);
    std::vector<std::uint8_t> again(300);
    ASSERT_EQ(queue.take(again, pool), 300u);
    EXPECT_TRUE(again == later);
  }
}

}  // namespace
