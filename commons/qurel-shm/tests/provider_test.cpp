#include <qurel/shm/metadata_segment.hpp>
#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/shm_provider.hpp>

#include "shm_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qurel::shm {
namespace {

constexpr std::size_t kKiB = 1024;

class ProviderTest : public testing::GlobalShmTest {
 protected:
  static std::shared_ptr<ShmProvider> MakeProvider(std::size_t size, std::uint8_t pow = 0) {
    return testing::make_provider(size, pow);
  }
  static QShmMut Alloc(ShmProvider& provider, std::size_t size, std::uint8_t fill = 0xA5) {
    return testing::alloc_filled(provider, size, [fill](std::size_t) { return fill; });
  }
  static std::uint32_t Offset(const ShmBufInner& buffer) { return Header(buffer).chunk.load(); }
  static ChunkHeaderType& Header(const ShmBufInner& buffer) { return testing::header_of(buffer); }

  // The generation of every header of the metadata segment that `buffer`'s header lies in.
  static std::vector<std::uint32_t> Generations(const ShmBufInner& buffer) {
    const auto& headers = buffer.metadata().owned().segment()->metadata().headers;
    std::vector<std::uint32_t> out;
    out.reserve(headers.size());
    for (const auto& header : headers) {
      out.push_back(header.generation.load());
    }
    return out;
  }

  static std::size_t FreeHeaders() { return (*global_metadata_storage().use())->free_count(); }
};

// How a busy chunk becomes collectable.
struct Release {
  const char* name;
  bool drop_handle;  // refcount 0
  bool invalidate;   // the validator found nobody confirming it
};

TEST_F(ProviderTest, AFullSegmentCollectsALargeEnoughUnusedChunkAndSucceedsAtTheSecondAttempt) {
  for (const Release release : {Release{.name = "refcount 0", .drop_handle = true, .invalidate = false},
                                Release{.name = "invalidated", .drop_handle = false, .invalidate = true}}) {
    SCOPED_TRACE(release.name);
    auto provider = MakeProvider(16 * kKiB);
    std::optional<QShmMut> first(Alloc(*provider, 8 * kKiB, 1));
    auto second = Alloc(*provider, 8 * kKiB, 2);
    const auto freed_offset = Offset(first->inner());
    const auto generation = Header(first->inner()).generation.load();
    auto* first_header = &Header(first->inner());
    if (release.invalidate) {
      first_header->watchdog_invalidated.store(true);
    }
    if (release.drop_handle) {
      first.reset();
    }

    auto third = provider->alloc(8 * kKiB).wait();
    ASSERT_TRUE(third) << fmt::format("{}", third.error());
    EXPECT_EQ(Offset(third->inner()), freed_offset);
    EXPECT_EQ(first_header->generation.load(), generation + 1);  // its header went back
    EXPECT_EQ(provider->busy_count(), 2u);
    EXPECT_EQ(second.bytes()[0], 2);  // the chunk still in use was left alone
    first.reset();
  }
}

TEST_F(ProviderTest, CollectingOnlySmallerRangesFailsAndTheFreedChunksServeLaterAllocations) {
  auto provider = MakeProvider(16 * kKiB);
  std::vector<std::optional<QShmMut>> chunks;
  for (int i = 0; i < 4; ++i) {
    chunks.emplace_back(Alloc(*provider, 4 * kKiB));
  }
  const auto a = Offset(chunks[0]->inner());
  const auto c = Offset(chunks[2]->inner());
  chunks[0].reset();
  chunks[2].reset();  // 8 KiB unused in all, but in two 4 KiB ranges

  auto big = provider->alloc(8 * kKiB).wait();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), ShmLayoutAllocError(ShmAllocError::OutOfMemory));
  EXPECT_EQ(provider->busy_count(), 2u);  // both were collected anyway
  EXPECT_EQ(provider->backend().free_bytes(), 8 * kKiB);

  auto small = Alloc(*provider, 4 * kKiB);
  EXPECT_TRUE(Offset(small.inner()) == a || Offset(small.inner()) == c);

  // Adjacent ranges merge: the rule looks at single chunks, the allocator at free ranges.
  chunks[3].reset();
  chunks[1].reset();
  auto failed = provider->alloc(12 * kKiB).wait();  // largest chunk collected: 4 KiB
  ASSERT_FALSE(failed);
  auto merged = provider->alloc(12 * kKiB).wait();  // now one free range of 12 KiB
  ASSERT_TRUE(merged) << fmt::format("{}", merged.error());
}

TEST_F(ProviderTest, AZeroSizeFailsBeforeTakingAHeaderAndAFailedAllocationGivesItsHeaderBack) {
  const bool storage_existed = global_metadata_storage().state() == GlobalState::live;
  const std::size_t free_before = storage_existed ? FreeHeaders() : 0;
  auto provider = MakeProvider(8 * kKiB);
  auto zero = provider->alloc(0).wait();
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), ShmLayoutAllocError(QLayoutError::IncorrectLayoutArgs));
  EXPECT_EQ(fmt::format("{}", zero.error()), "incorrect layout arguments");
  if (storage_existed) {
    EXPECT_EQ(FreeHeaders(), free_before);
  } else {
    EXPECT_EQ(global_metadata_storage().state(), GlobalState::absent);  // not even created
  }

  auto held = Alloc(*provider, 8 * kKiB);
  const auto before = Generations(held.inner());
  const auto free_headers = FreeHeaders();
  auto too_big = provider->alloc(1).wait();
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), ShmLayoutAllocError(ShmAllocError::OutOfMemory));
  EXPECT_EQ(FreeHeaders(), free_headers);
  const auto after = Generations(held.inner());
  std::size_t moved_on = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i] != before[i]) {
      EXPECT_EQ(after[i], before[i] + 1) << "header " << i;
      ++moved_on;
    }
  }
  EXPECT_EQ(moved_on, 1u);
}

TEST_F(ProviderTest, TheBufferKeepsTheSizeAskedForWhileTheHeaderRecordsTheRoundedChunk) {
  auto provider = MakeProvider(4 * kKiB, /*pow=*/3);
  auto odd = Alloc(*provider, 13);
  EXPECT_EQ(odd.inner().info().data_len, 13u);
  EXPECT_EQ(odd.bytes().size(), 13u);
  EXPECT_EQ(Header(odd.inner()).len.load(), 16u);
  EXPECT_EQ(Header(odd.inner()).protocol.load(), kPosixProtocolId);
  EXPECT_EQ(Header(odd.inner()).refcount.load(), 1u);
  EXPECT_EQ(Header(odd.inner()).segment.load(), provider->backend().segment()->id());
  auto next = Alloc(*provider, 1);
  EXPECT_EQ(Offset(next.inner()), 16u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(next.inner().data()) % 8, 0u);
  EXPECT_EQ(odd.inner().info().generation, Header(odd.inner()).generation.load());
  EXPECT_EQ(odd.inner().info().metadata, odd.inner().metadata().owned().to_descriptor());

  const auto& backend = provider->backend();
  auto aligned_more = MemoryLayout::create(8, {4});
  ASSERT_TRUE(aligned_more);
  EXPECT_EQ(backend.layout_for(*aligned_more), std::unexpected(QLayoutError::ProviderIncompatibleLayout));
  EXPECT_EQ(fmt::format("{}", QLayoutError::ProviderIncompatibleLayout), "layout is incompatible with the provider");
}

TEST_F(ProviderTest, DroppingTheProviderReleasesEveryBusyHeaderWhileBuffersStayReadable) {
  auto provider = MakeProvider(8 * kKiB);
  auto held = Alloc(*provider, 100, 0x42);
  auto& header = Header(held.inner());
  const auto generation = header.generation.load();
  provider.reset();
  EXPECT_EQ(header.generation.load(), generation + 1);  // reclaimed although still held
  EXPECT_TRUE(std::all_of(held.bytes().begin(), held.bytes().end(), [](std::uint8_t b) { return b == 0x42; }));
}

TEST_F(ProviderTest, ABackendIsRefusedAPoolLargerThanItsOffsetsCanAddress) {
  auto layout = MemoryLayout::try_from((std::size_t{1} << 32) + 1);
  ASSERT_TRUE(layout);
  auto backend = PosixShmProviderBackend::create(*layout);
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error().message(),
            "Unable to create SHM array segment of 4294967297 elements: out of range for ElemIndex!");
  EXPECT_EQ(MemoryLayout::try_from(0), std::unexpected(QLayoutError::IncorrectLayoutArgs));
}

}  // namespace
}  // namespace qurel::shm
