#include <qurel/log/capture_sink.hpp>
#include <qurel/shm/metadata_segment.hpp>
#include <qurel/shm/metadata_storage.hpp>
#include <qurel/shm/subscription.hpp>

#include "shm_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <latch>
#include <thread>
#include <vector>

namespace qurel::shm {
namespace {

class MetadataTest : public testing::StorageTest {
 protected:
  void TearDown() override {
    allocated_.clear();
    StorageTest::TearDown();
  }

  // Allocates and keeps the header until the test ends.
  const OwnedMetadataDescriptor& Allocate() {
    auto allocated = storage_->allocate();
    EXPECT_TRUE(allocated);
    allocated_.push_back(std::move(*allocated));
    return allocated_.back().descriptor();
  }

  std::deque<AllocatedMetadataDescriptor> allocated_;
};

TEST(ChunkHeaderTest, SetsAndReadsTheDataDescriptor) {
  ChunkHeaderType header{};
  header.set_data_descriptor({.segment = 9, .chunk = 4096, .len = std::size_t{1} << 40});
  EXPECT_EQ(header.data_descriptor(), (ChunkDescriptor{9, 4096, std::size_t{1} << 40}));
}

TEST_F(MetadataTest, AllocatesInOrderAndGrowsByASegmentWhenDry) {
  const auto& first = Allocate();
  EXPECT_EQ(first.to_descriptor().index, 0);
  EXPECT_EQ(first.header().refcount.load(), 1u);
  EXPECT_FALSE(first.header().watchdog_invalidated.load());
  EXPECT_EQ(first.watchdog_word().load() & first.watchdog_mask(), 0u);
  const auto first_segment = first.segment_id();
  for (std::size_t i = 1; i < kMetadataEntries; ++i) {
    ASSERT_EQ(Allocate().to_descriptor(), (MetadataDescriptor{first_segment, static_cast<std::uint16_t>(i)}));
  }
  EXPECT_EQ(storage_->free_count(), 0u);
  const auto& next = Allocate();  // the 32,769th, without any reclaim
  EXPECT_NE(next.segment_id(), first_segment);
  EXPECT_EQ(next.to_descriptor().index, 0);
  EXPECT_EQ(storage_->free_count(), kMetadataEntries - 1);
}

TEST_F(MetadataTest, AReclaimedHeaderComesBackLastWithTheNextGenerationAndStaleReferencesStopMatching) {
  auto allocated = storage_->allocate();
  ASSERT_TRUE(allocated);
  OwnedMetadataDescriptor header = allocated->descriptor();
  // A holder's state that the next allocation must reset.
  header.header().refcount.store(0);
  header.header().watchdog_invalidated.store(true);
  header.watchdog_word().fetch_or(header.watchdog_mask());
  const auto reference = std::pair(header.to_descriptor(), header.header().generation.load());
  allocated.reset();  // reclaimed: to the back of the queue
  EXPECT_NE(header.header().generation.load(), reference.second);

  for (std::size_t i = 1; i < kMetadataEntries; ++i) {
    ASSERT_NE(Allocate(), header);  // every header queued before it comes first
  }
  const auto& again = Allocate();
  ASSERT_EQ(again, header);
  EXPECT_EQ(again.header().generation.load(), reference.second + 1);
  EXPECT_EQ(again.header().refcount.load(), 1u);
  EXPECT_FALSE(again.header().watchdog_invalidated.load());
  EXPECT_EQ(again.watchdog_word().load() & again.watchdog_mask(), 0u);
}

TEST_F(MetadataTest, TheGenerationWrapsAfterTwoToTheThirtyTwoReclaims) {
  OwnedMetadataDescriptor header = Allocate();
  header.header().generation.store(0xffffffffu);  // as after 2^32 - 1 reclaims
  storage_->reclaim(header);
  EXPECT_EQ(header.header().generation.load(), 0u);
}

TEST_F(MetadataTest, LinkingOpensASegmentOnceAndSeesOurOwnHeaderThroughASecondMapping) {
  const auto& mine = Allocate();
  mine.header().protocol.store(4242);
  log::set_filter("qurel_shm::posix_shm=debug");
  log::CaptureSink sink;
  Subscription subscription;
  constexpr int kThreads = 8;
  std::vector<std::optional<QResult<OwnedMetadataDescriptor>>> linked(kThreads);
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        linked[i] = subscription.link(mine.to_descriptor());
      });
    }
  }
  log::set_filter("");
  for (const auto& result : linked) {
    ASSERT_TRUE(*result) << result->error();
    EXPECT_EQ((*result)->segment(), (*linked[0])->segment());
  }
  const auto& seen = **linked[0];
  EXPECT_NE(&seen.header(), &mine.header());  // another mapping...
  EXPECT_EQ(seen.header().protocol.load(), 4242u);  // ...of the same header
  seen.header().chunk.store(77);
  EXPECT_EQ(mine.header().chunk.load(), 77u);
  EXPECT_EQ(seen.to_descriptor(), mine.to_descriptor());
  EXPECT_EQ(subscription.segment_count(), 1u);
  const auto opened = fmt::format("Opened SHM segment, id: {}", mine.segment_id());
  const auto lines = sink.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.text == opened; }), 1);
}

TEST_F(MetadataTest, RefusesDescriptorsOutsideASegmentAndSegmentsItCannotOpen) {
  const auto& mine = Allocate();
  auto short_segment = Segment<std::uint16_t>::create(4096);
  ASSERT_TRUE(short_segment) << short_segment.error();
  std::uint16_t missing = 1;
  while (testing::exists(testing::object_path(missing)) || missing == mine.segment_id() ||
         missing == short_segment->id()) {
    ++missing;
  }
  struct Case {
    const char* name;
    MetadataDescriptor descriptor;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"index past the headers", {mine.segment_id(), 32768},
       "Metadata descriptor index 32768 is out of range: a metadata segment has 32768 headers"},
      {"segment too short for its headers", {short_segment->id(), 0},
       fmt::format("Metadata segment {} is too short: 4096 bytes mapped, 1310720 needed", short_segment->id())},
      {"segment that does not exist", {missing, 0},
       fmt::format("Unable to open POSIX shm segment: OS error {}", ENOENT)},
  };
  Subscription subscription;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto linked = subscription.link(c.descriptor);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), c.error);
    EXPECT_EQ(subscription.segment_count(), 0u);
  }
  auto last = subscription.link({mine.segment_id(), 32767});  // the last header is in bounds
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(&last->header(), &last->segment()->metadata().headers[32767]);
}

}  // namespace
}  // namespace qurel::shm
