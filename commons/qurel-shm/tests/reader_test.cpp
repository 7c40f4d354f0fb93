#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/network_codec.hpp>
#include <qurel/shm/metadata_segment.hpp>
#include <qurel/shm/posix_shm_segment.hpp>
#include <qurel/shm/shm_reader.hpp>
#include <qurel/shm/watchdog_validator.hpp>

#include "../tests-peer/peer_wire.hpp"
#include "shm_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <variant>
#include <vector>

namespace qurel::shm {
namespace {

using buffers::QSlice;
using buffers::QSliceKind;
using testing::header_of;

QSlice wire(std::vector<std::uint8_t> bytes) { return QSlice::from_vec(std::move(bytes)); }

message::NetworkMessage PushOf(message::Put put) {
  message::Push push;
  push.wire_expr = message::WireExpr::from_key("shm/test");
  push.payload = std::move(put);
  return {std::move(push), protocol::Reliability::Reliable};
}

TEST(ShmBufInfoTest, TheWireFormIsFourVarintsAndItsDecoderRefusesWhatCannotNameABuffer) {
  const ShmBufInfo info{.data_len = 300, .metadata = {.id = 0xBEEF, .index = 7}, .generation = 0xFFFFFFFF};
  const auto bytes = info.to_wire();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.bytes().begin(), bytes.bytes().end()),
            (std::vector<std::uint8_t>{0xAC, 0x02, 0xEF, 0xFD, 0x02, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  auto back = ShmBufInfo::from_wire(QSlice::copy_of(bytes.bytes()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, info);

  // Widths a partner may exceed keep their low bits, as the fields are defined.
  auto wide = ShmBufInfo::from_wire(wire({0x01, 0x81, 0x80, 0x04, 0x02, 0x80, 0x80, 0x80, 0x80, 0x30}));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->metadata.id, 1);  // 0x10001
  EXPECT_EQ(wide->generation, 0u);  // 3 << 32

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  for (const auto& c : {Case{.name = "data_len 0", .bytes = {0x00, 0x01, 0x02, 0x03}},
                        Case{.name = "three integers", .bytes = {0x05, 0x01, 0x02}},
                        Case{.name = "truncated varint", .bytes = {0x05, 0x01, 0x02, 0x83}},
                        Case{.name = "a fifth integer", .bytes = {0x05, 0x01, 0x02, 0x03, 0x04}},
                        Case{.name = "empty", .bytes = {}}}) {
    auto refused = ShmBufInfo::from_wire(wire(c.bytes));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), "DidntRead") << c.name;
  }
}

// The peer of the two-process case takes seconds to start on a loaded machine, where the
// watchdog threads themselves may be held back longer than a validation period: this
// process's validator would then take the chunk the peer is about to read for abandoned and
// the read would be refused. Validation is tested on validators of their own
// (watchdog_test.cpp); the global one of this program waits an hour between passes. Set
// before main, so that it holds whichever test makes the global first.
[[maybe_unused]] const bool kSlowGlobalValidator =
    (set_global_validator_period_for_tests(std::chrono::hours(1)), true);

class ReaderTest : public testing::GlobalShmTest {
 protected:
  void SetUp() override {
    GlobalShmTest::SetUp();
    auto reader = ShmReader::over_global_storage();
    ASSERT_TRUE(reader) << reader.error();
    reader_.emplace(std::move(*reader));
    provider_ = testing::make_provider(64 * 1024);
  }
  void TearDown() override {
    provider_.reset();
    GlobalShmTest::TearDown();
  }

  QShmMut Alloc(std::size_t size) {
    return testing::alloc_filled(*provider_, size, [](std::size_t i) { return i * 7 + 1; });
  }
  // A reference as a sender writes it: counted for the receiver.
  static ShmBufInfo Send(const QShmMut& buffer) {
    buffer.inner().commit_reference();
    return buffer.inner().info();
  }

  std::optional<ShmReader> reader_;
  std::shared_ptr<ShmProvider> provider_;
};

TEST_F(ReaderTest, TheAllocatingProcessReadsItsOwnChunkThroughASecondMappingAndReusesTheAttachment) {
  auto buffer = Alloc(4096);
  auto read = reader_->read_shmbuf(Send(buffer));
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE((*read)->data(), buffer.inner().data());  // another mapping of the same bytes
  EXPECT_TRUE(std::ranges::equal((*read)->bytes(), buffer.bytes()));
  buffer.as_mut()[10] = 0xEE;  // shared, not copied
  EXPECT_EQ((*read)->bytes()[10], 0xEE);
  EXPECT_EQ(header_of(buffer.inner()).refcount.load(), 2u);

  const auto attached = reader_->storage()->attached_count();
  auto again = reader_->read_shmbuf(Send(buffer));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(reader_->storage()->attached_count(), attached);
  EXPECT_EQ((*again)->data(), (*read)->data());
  read->reset();
  again->reset();
  EXPECT_EQ(header_of(buffer.inner()).refcount.load(), 1u);  // each handle gave its count back
}

TEST_F(ReaderTest, AReferenceWrittenIntoAMessageIsReadInAnotherProcess) {
  auto buffer = Alloc(4096);
  message::Put put;
  put.ext_shm = true;
  QSlice slice = qslice_from(std::move(buffer).freeze());
  slice.set_kind(QSliceKind::ShmPtr);
  const auto* chunk = dynamic_cast<const ShmBufInner*>(slice.buffer().get());
  ASSERT_NE(chunk, nullptr);
  put.payload = buffers::QBuf::from(slice);
  const auto push = PushOf(put);
  std::vector<std::uint8_t> bytes;
  buffers::VecWriter writer(bytes);
  ASSERT_TRUE(codec::write_network_message(writer, push));
  EXPECT_EQ(header_of(*chunk).refcount.load(), 2u);  // the handle here, the reference sent

  testing::PeerProcess peer({"read-message", testing::to_hex(bytes)});
  EXPECT_EQ(peer.read_line(), fmt::format("read 4096 {}", testing::checksum(chunk->bytes())));
  EXPECT_EQ(header_of(*chunk).refcount.load(), 2u);  // the peer's handle holds the sent count
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_EQ(header_of(*chunk).refcount.load(), 1u);
}

TEST_F(ReaderTest, AMessageRolledBackFromAFullBatchAndWrittenAgainCountsItsReferenceOnce) {
  auto buffer = Alloc(1000);
  const auto& header = header_of(buffer.inner());
  QSlice slice = qslice_from(std::move(buffer).freeze());
  slice.set_kind(QSliceKind::ShmPtr);
  message::Put put;
  put.ext_shm = true;
  put.payload.push(QSlice::copy_of(std::vector<std::uint8_t>(40, 3)));
  put.payload.push(slice);
  const auto push = PushOf(put);
  auto full = buffers::BBuf::with_capacity(30);  // the raw slice fits, the reference does not
  EXPECT_FALSE(codec::write_network_message(full, push));
  EXPECT_EQ(full.len(), 0u);
  EXPECT_EQ(header.refcount.load(), 1u);
  auto fresh = std::make_shared<buffers::BBuf>(buffers::BBuf::with_capacity(256));
  ASSERT_TRUE(codec::write_network_message(*fresh, push));
  EXPECT_EQ(header.refcount.load(), 2u);

  QSlice received = QSlice::from_buffer(fresh);
  buffers::QSliceReader r(received);
  auto decoded = codec::read_network_message(r, protocol::Reliability::Reliable);
  ASSERT_TRUE(decoded);
  const auto& got = std::get<message::Put>(std::get<message::Push>(decoded->body).payload);
  ASSERT_EQ(got.payload.slices().size(), 2u);
  auto info = ShmBufInfo::from_wire(got.payload.slices()[1]);
  ASSERT_TRUE(info) << info.error();
  auto read = reader_->read_shmbuf(*info);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(std::ranges::equal((*read)->bytes(), slice.bytes()));
}

// How a reference goes stale.
enum class Staleness { Reclaimed, ReclaimedAndReallocated, Invalidated };

TEST_F(ReaderTest, AStaleReferenceIsRefusedAndLeavesTheHeadersCountAlone) {
  // A storage of the test's own, so that the header can be cycled back to a new owner.
  auto storage = MetadataStorage::create();
  ASSERT_TRUE(storage) << storage.error();
  auto data = PosixShmSegment::create(4096);
  ASSERT_TRUE(data) << data.error();
  for (const auto staleness : {Staleness::Reclaimed, Staleness::ReclaimedAndReallocated, Staleness::Invalidated}) {
    SCOPED_TRACE(static_cast<int>(staleness));
    auto allocated = (*storage)->allocate();
    ASSERT_TRUE(allocated);
    const OwnedMetadataDescriptor header = allocated->descriptor();
    header.header().set_data_descriptor({.segment = (*data)->id(), .chunk = 0, .len = 64});
    header.header().protocol.store(kPosixProtocolId);
    const ShmBufInfo info{.data_len = 64, .metadata = header.to_descriptor(), .generation = header.header().generation.load()};
    header.header().refcount.fetch_add(1);  // the reference sent

    std::vector<AllocatedMetadataDescriptor> others;
    std::optional<AllocatedMetadataDescriptor> new_owner;
    if (staleness == Staleness::Invalidated) {
      header.header().watchdog_invalidated.store(true);
    } else {
      allocated.reset();
    }
    if (staleness == Staleness::ReclaimedAndReallocated) {
      others.reserve(kMetadataEntries);
      while ((*storage)->free_count() > 1) {
        others.push_back(*(*storage)->allocate());
      }
      new_owner = (*storage)->allocate();
      ASSERT_EQ(new_owner->descriptor(), header);  // the same header, for another chunk
      header.header().set_data_descriptor({.segment = (*data)->id(), .chunk = 128, .len = 64});
      header.header().protocol.store(kPosixProtocolId);
    }
    const auto count = header.header().refcount.load();
    auto read = reader_->read_shmbuf(info);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Buffer is invalidated");
    EXPECT_EQ(header.header().refcount.load(), count);
  }
}

TEST_F(ReaderTest, ReferencesToAnUnknownProtocolOrBeyondTheDataSegmentAreRefusedWithoutReadingIt) {
  auto buffer = Alloc(64);
  auto& header = header_of(buffer.inner());
  const auto segment_len = provider_->backend().segment()->len();
  const auto chunk = header.chunk.load();
  struct Case {
    const char* name;
    std::uint32_t protocol;
    std::uint32_t chunk;
    std::size_t data_len;
    std::string error;
  };
  const std::string beyond = "SHM reference outside its data segment";
  for (const auto& c : {
           Case{"protocol 1", 1, chunk, 64, "Unsupported SHM protocol: 1"},
           Case{"length past the end", 0, chunk, segment_len - chunk + 1, beyond},
           Case{"offset past the end", 0, static_cast<std::uint32_t>(segment_len + 1), 1, beyond},
           Case{"offset and length wrapping", 0, 0xFFFFFFF0u, ~std::size_t{0} - 8, beyond},
           Case{"last byte exactly", 0, static_cast<std::uint32_t>(segment_len - 1), 1, ""},
       }) {
    SCOPED_TRACE(c.name);
    header.protocol.store(c.protocol);
    header.chunk.store(c.chunk);
    ShmBufInfo info = Send(buffer);
    info.data_len = c.data_len;
    const auto count = header.refcount.load();
    auto read = reader_->read_shmbuf(info);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ((*read)->bytes().size(), 1u);
      auto attached = reader_->ensure_data_segment(kPosixProtocolId, header.segment.load());
      ASSERT_TRUE(attached) << attached.error();
      EXPECT_EQ((*read)->data(), *(*attached)->map(0) + segment_len - 1);  // the reader's own mapping
      read->reset();
      EXPECT_EQ(header.refcount.load(), count - 1);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error();
    EXPECT_EQ(header.refcount.load(), count);
    header.refcount.fetch_sub(1);  // what the watchdogs would have settled
  }
  header.protocol.store(kPosixProtocolId);
  header.chunk.store(chunk);
}

// The POSIX client, counting its attachments and slow to make them.
class CountingClient final : public ShmClient {
 public:
  std::uint32_t id() const override { return kPosixProtocolId; }
  QResult<std::shared_ptr<ShmSegment>> attach(std::uint32_t segment) const override {
    attaches.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widens the race
    return PosixShmClient().attach(segment);
  }
  mutable std::atomic<int> attaches{0};
};

TEST_F(ReaderTest, ManyThreadsReadingTheFirstReferencesToASegmentAttachItOnce) {
  auto client = std::make_shared<CountingClient>();
  const ShmReader reader(ShmClientSetBuilder::empty().with_client(client).build());
  auto buffer = Alloc(256);
  constexpr int kThreads = 8;
  std::vector<ShmBufInfo> infos;
  for (int i = 0; i < kThreads; ++i) {
    infos.push_back(Send(buffer));
  }
  std::latch start(kThreads);
  std::atomic<int> read_ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto read = reader.read_shmbuf(infos[i]);
      if (read && std::ranges::equal((*read)->bytes(), buffer.bytes())) {
        read_ok.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(read_ok.load(), kThreads);
  EXPECT_EQ(client->attaches.load(), 1);
  EXPECT_EQ(reader.storage()->supported_protocols(), std::vector<std::uint32_t>{0});
  EXPECT_EQ(header_of(buffer.inner()).refcount.load(), 1u);
}

}  // namespace
}  // namespace qurel::shm
