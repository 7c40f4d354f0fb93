#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_buffer.hpp>
#include <qurel/buffers/vec_writer.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace {

using namespace qurel::buffers;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// A buffer that reports its release, as a pooled receive buffer returns to its pool.
class PooledBuffer final : public SliceBuffer {
 public:
  PooledBuffer(Bytes bytes, bool* returned) : bytes_(std::move(bytes)), returned_(returned) {}
  ~PooledBuffer() override { *returned_ = true; }
  std::span<const std::uint8_t> bytes() const override { return bytes_; }

 private:
  Bytes bytes_;
  bool* returned_;
};

// A QBuf cut into the given slice lengths over one source vector each.
QBuf sliced(const Bytes& all, std::initializer_list<std::size_t> lengths) {
  QBuf buf;
  std::size_t at = 0;
  for (auto n : lengths) {
    buf.push(QSlice::copy_of(std::span(all).subspan(at, n)));
    at += n;
  }
  return buf;
}

TEST(QSlice, RefusesAWindowOutsideItsBuffer) {
  auto buffer = std::make_shared<const VecBuffer>(Bytes{1, 2, 3, 4});
  auto ok = QSlice::make(buffer, 1, 4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(bytes_of(ok->bytes()), (Bytes{2, 3, 4}));
  EXPECT_FALSE(QSlice::make(buffer, 0, 5));
  EXPECT_FALSE(QSlice::make(buffer, 3, 2));
  EXPECT_FALSE(QSlice::make(nullptr, 0, 0));
}

TEST(QSlice, AdvanceFailsWithoutMovingWhenTooFewBytesRemain) {
  auto slice = QSlice::from_vec({1, 2, 3});
  ASSERT_TRUE(slice.advance(2));
  EXPECT_FALSE(slice.advance(2));
  EXPECT_EQ(bytes_of(slice.bytes()), Bytes{3});
  EXPECT_TRUE(slice.advance(1));
  EXPECT_TRUE(slice.empty());
}

TEST(QSlice, KeepsItsBufferAliveUntilTheLastSliceIsReleased) {
  bool returned = false;
  auto buffer = std::make_shared<PooledBuffer>(Bytes{1, 2, 3, 4}, &returned);
  auto whole = QSlice::from_buffer(buffer);
  buffer.reset();
  auto part = whole.subslice(1, 3);
  ASSERT_TRUE(part);
  whole = QSlice();
  EXPECT_FALSE(returned);
  EXPECT_EQ(bytes_of(part->bytes()), (Bytes{2, 3}));
  part.reset();
  EXPECT_TRUE(returned);
}

TEST(SliceBuffer, TypeTestRecognisesOnlyItsOwnKind) {
  auto slice = QSlice::from_vec({1});
  EXPECT_NE(slice.buffer()->as<VecBuffer>(), nullptr);
  EXPECT_EQ(slice.buffer()->as<BBuf>(), nullptr);
  EXPECT_EQ(slice.buffer()->shm_reference(), nullptr);
}

TEST(QBuf, SkipsEmptySlicesAndSumsLengths) {
  QBuf buf;
  buf.push(QSlice());
  buf.push(QSlice::from_vec({}));
  EXPECT_TRUE(buf.is_empty());
  buf.push(QSlice::from_vec({1, 2}));
  buf.push(QSlice::from_vec({3}));
  EXPECT_EQ(buf.slices().size(), 2u);
  EXPECT_EQ(buf.len(), 3u);
  buf.clear();
  EXPECT_TRUE(buf.is_empty());
  EXPECT_EQ(buf.len(), 0u);
}

TEST(QBuf, ContiguousBorrowsOneSliceAndConcatenatesMany) {
  auto one = QBuf::from(QSlice::from_vec({1, 2, 3}));
  auto view = one.contiguous();
  EXPECT_TRUE(view.is_borrowed());
  EXPECT_EQ(view.bytes().data(), one.slices()[0].data());

  auto many = sliced({1, 2, 3, 4, 5}, {2, 1, 2});
  auto joined = many.contiguous();
  EXPECT_FALSE(joined.is_borrowed());
  EXPECT_EQ(bytes_of(joined.bytes()), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(QBuf().contiguous().bytes().empty());
}

TEST(QBuf, EqualityComparesBytesHoweverSliced) {
  Bytes all{1, 2, 3, 4, 5};
  EXPECT_EQ(sliced(all, {5}), sliced(all, {2, 1, 2}));
  EXPECT_EQ(sliced(all, {1, 4}), sliced(all, {4, 1}));
  EXPECT_NE(sliced(all, {5}), sliced({1, 2, 3, 4, 6}, {3, 2}));
  EXPECT_NE(sliced(all, {5}), sliced(all, {4}));
}

TEST(BBuf, OverflowingWriteWritesNothing) {
  auto buf = BBuf::with_capacity(4);
  ASSERT_TRUE(buf.write_exact(Bytes{1, 2, 3}));
  EXPECT_FALSE(buf.write_exact(Bytes{4, 5}));
  EXPECT_EQ(bytes_of(buf.bytes()), (Bytes{1, 2, 3}));
  ASSERT_TRUE(buf.write_u8(4));
  EXPECT_FALSE(buf.write_u8(5));
  EXPECT_EQ(bytes_of(buf.bytes()), (Bytes{1, 2, 3, 4}));
}

// Short writes are copied word-wise: every length lands exactly, next to its neighbours.
TEST(BBuf, WritesOfEveryShortLengthLandExactly) {
  auto buf = BBuf::with_capacity(1024);
  Bytes expected;
  for (std::uint8_t n = 0; n <= 24; ++n) {
    Bytes chunk(n);
    for (std::uint8_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>(n * 16 + i);
    ASSERT_TRUE(buf.write_exact(chunk));
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(bytes_of(buf.bytes()), expected) << "after a write of " << int{n};
  }
}

TEST(BBuf, PartialWriteCopiesWhatFitsAndCountsIt) {
  auto buf = BBuf::with_capacity(5);
  ASSERT_TRUE(buf.write_exact(Bytes{9, 9}));
  EXPECT_EQ(buf.write_partial(Bytes{1, 2, 3, 4, 5}), 3u);
  EXPECT_EQ(bytes_of(buf.bytes()), (Bytes{9, 9, 1, 2, 3}));
  EXPECT_EQ(buf.write_partial(Bytes{7}), 0u);
}

TEST(BBuf, SettingTheLengthBackUndoesWrites) {
  auto buf = BBuf::with_capacity(8);
  ASSERT_TRUE(buf.write_exact(Bytes{1, 2, 3}));
  auto mark = buf.mark();
  ASSERT_TRUE(buf.write_exact(Bytes{4, 5, 6}));
  buf.rewind(mark);
  EXPECT_EQ(bytes_of(buf.bytes()), (Bytes{1, 2, 3}));
  ASSERT_TRUE(buf.write_exact(Bytes{7}));
  EXPECT_EQ(bytes_of(buf.bytes()), (Bytes{1, 2, 3, 7}));
}

TEST(BBuf, BacksSlicesOfItsWrittenBytes) {
  auto buf = std::make_shared<BBuf>(BBuf::with_capacity(8));
  ASSERT_TRUE(buf->write_exact(Bytes{1, 2, 3}));
  auto slice = QSlice::from_buffer(buf);
  EXPECT_EQ(bytes_of(slice.bytes()), (Bytes{1, 2, 3}));
  EXPECT_FALSE(QSlice::make(buf, 0, 4));
}

TEST(QSliceReader, AdvancesTheSliceAndSharesItsBuffer) {
  auto slice = QSlice::from_vec({1, 2, 3, 4, 5, 6});
  const std::uint8_t* base = slice.data();
  QSliceReader r(slice);
  ASSERT_EQ(r.read_u8(), 1);
  auto part = r.read_slice(3);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->data(), base + 1);
  EXPECT_EQ(part->buffer(), slice.buffer());
  EXPECT_EQ(slice.len(), 2u);
  auto mark = r.mark();
  std::array<std::uint8_t, 3> out{};
  EXPECT_FALSE(r.read_exact(out));
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_FALSE(r.read_slice(3));
  ASSERT_TRUE(r.skip(2));
  r.rewind(mark);
  EXPECT_EQ(r.read_u8(), 5);
}

TEST(QBufReader, FieldInsideOneSliceIsASubSliceOfIt) {
  auto buf = sliced({1, 2, 3, 4, 5, 6, 7, 8}, {3, 5});
  QBufReader r(buf);
  ASSERT_TRUE(r.skip(4));
  auto part = r.read_slice(3);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->data(), buf.slices()[1].data() + 1);
  EXPECT_EQ(part->buffer(), buf.slices()[1].buffer());
  EXPECT_EQ(bytes_of(part->bytes()), (Bytes{5, 6, 7}));
}

TEST(QBufReader, FieldStraddlingSlicesIsCopiedInOrder) {
  auto buf = sliced({1, 2, 3, 4, 5, 6, 7, 8}, {3, 1, 4});
  QBufReader r(buf);
  ASSERT_TRUE(r.skip(1));
  auto part = r.read_slice(5);
  ASSERT_TRUE(part);
  EXPECT_EQ(bytes_of(part->bytes()), (Bytes{2, 3, 4, 5, 6}));
  for (const auto& s : buf.slices()) EXPECT_NE(part->buffer(), s.buffer());
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.read_u8(), 7);
}

TEST(QBufReader, QBufAcrossSlicesSharesEverySlice) {
  auto buf = sliced({1, 2, 3, 4, 5, 6}, {2, 2, 2});
  QBufReader r(buf);
  ASSERT_TRUE(r.skip(1));
  auto part = r.read_qbuf(4);
  ASSERT_TRUE(part);
  ASSERT_EQ(part->slices().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(part->slices()[i].buffer(), buf.slices()[i].buffer());
  EXPECT_EQ(part->to_vec(), (Bytes{2, 3, 4, 5}));
}

TEST(QBufReader, ReadIntoAppendsSubSlicesAfterWhatTheTargetHolds) {
  auto buf = sliced({1, 2, 3, 4, 5, 6}, {2, 2, 2});
  QBufReader r(buf);
  QBuf out = QBuf::copy_of(Bytes{9});
  ASSERT_TRUE(r.skip(1));
  ASSERT_TRUE(r.read_into(out, 4));
  ASSERT_EQ(out.slices().size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out.slices()[i + 1].buffer(), buf.slices()[i].buffer());
  EXPECT_EQ(out.to_vec(), (Bytes{9, 2, 3, 4, 5}));
  EXPECT_FALSE(r.read_into(out, 2));
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(out.len(), 5u);
}

TEST(QBufReader, FailingReadsConsumeNothingAndRewindRestores) {
  auto buf = sliced({1, 2, 3, 4}, {1, 3});
  QBufReader r(buf);
  std::array<std::uint8_t, 5> big{};
  EXPECT_FALSE(r.read_exact(big));
  EXPECT_FALSE(r.read_slice(5));
  EXPECT_FALSE(r.read_qbuf(5));
  EXPECT_FALSE(r.skip(5));
  EXPECT_EQ(r.remaining(), 4u);
  auto mark = r.mark();
  std::array<std::uint8_t, 3> three{};
  ASSERT_TRUE(r.read_exact(three));
  EXPECT_EQ(three, (std::array<std::uint8_t, 3>{1, 2, 3}));
  r.rewind(mark);
  EXPECT_EQ(r.peek_u8(), 1);
  ASSERT_TRUE(r.skip(4));
  EXPECT_FALSE(r.read_u8());
  EXPECT_FALSE(r.peek_u8());
  EXPECT_TRUE(r.contiguous_rest().empty());
}

TEST(QBufReader, HandsOutBytesSliceBySlice) {
  auto buf = sliced({1, 2, 3, 4, 5}, {3, 2});
  QBufReader r(buf);
  auto a = r.next_slice(2);
  auto b = r.next_slice(10);
  auto c = r.next_slice(10);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(bytes_of(a->bytes()), (Bytes{1, 2}));
  EXPECT_EQ(bytes_of(b->bytes()), Bytes{3});
  EXPECT_EQ(bytes_of(c->bytes()), (Bytes{4, 5}));
  EXPECT_FALSE(r.next_slice(10));
}

TEST(QBufWriter, AppendsPayloadSlicesByReferenceBetweenWrittenBytes) {
  auto payload = QSlice::from_vec({7, 7, 7});
  QBuf out;
  {
    QBufWriter w(out);
    ASSERT_TRUE(w.write_u8(1));
    ASSERT_TRUE(w.write_slice(payload));
    ASSERT_TRUE(w.write_exact(Bytes{2, 3}));
  }
  ASSERT_EQ(out.slices().size(), 3u);
  EXPECT_EQ(out.slices()[1].buffer(), payload.buffer());
  EXPECT_EQ(out.to_vec(), (Bytes{1, 7, 7, 7, 2, 3}));
}

TEST(VecWriter, AppendsAndRewinds) {
  Bytes out{0, 0, 0, 0};
  VecWriter w(out);
  ASSERT_TRUE(w.write_u8(1));
  auto mark = w.mark();
  ASSERT_TRUE(w.write_slice(QSlice::from_vec({2, 3})));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 1, 2, 3}));
  w.rewind(mark);
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 1}));
}

}  // namespace
