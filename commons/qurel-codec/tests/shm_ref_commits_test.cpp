#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/shm_reference.hpp>
#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/codec/shm_ref_commits.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace qurel::buffers;
using namespace qurel::codec;
using Bytes = std::vector<std::uint8_t>;

// A chunk in shared memory as the codec sees it: its bytes, a reference of a few varints and
// the chunk header's reference count.
class FakeShmBuffer final : public SliceBuffer, public ShmReference {
 public:
  FakeShmBuffer(Bytes bytes, std::uint64_t ref_id) : bytes_(std::move(bytes)), ref_id_(ref_id) {}
  std::span<const std::uint8_t> bytes() const override { return bytes_; }
  const ShmReference* shm_reference() const override { return this; }
  ShmRefBytes reference_bytes() const override {
    ShmRefBytes out;
    std::size_t n = Qurel080::encode_varint(bytes_.size(), out.data.data());
    n += Qurel080::encode_varint(ref_id_, out.data.data() + n);
    out.len = static_cast<std::uint8_t>(n);
    return out;
  }
  void commit_reference() const override { refcount.fetch_add(1); }

  mutable std::atomic<int> refcount{0};

 private:
  Bytes bytes_;
  std::uint64_t ref_id_;
};

QSlice shm_slice(const std::shared_ptr<FakeShmBuffer>& chunk) {
  auto slice = QSlice::from_buffer(chunk);
  slice.set_kind(QSliceKind::ShmPtr);
  return slice;
}

// A message with a header byte and two shared-memory payload slices, written in one go.
template <class W>
WriteResult write_message(W& w, const QSlice& a, const QSlice& b) {
  return write_committing([&](ShmRefCommits& commits) -> WriteResult {
    if (!w.write_u8(0x01)) return didnt_write();
    if (!write_shm_reference(w, a, commits)) return didnt_write();
    return write_shm_reference(w, b, commits);
  });
}

TEST(ShmRefCommits, CountsReferencesOnlyWhenTheWholeMessageWasWritten) {
  auto chunk = std::make_shared<FakeShmBuffer>(Bytes(100, 7), 300);
  auto slice = shm_slice(chunk);

  // Does not fit: the first reference was written, the second not; nothing is counted, and
  // the batch is rolled back as a failed encode does.
  auto small = BBuf::with_capacity(6);
  auto mark = small.mark();
  EXPECT_FALSE(write_message(small, slice, slice));
  small.rewind(mark);
  EXPECT_EQ(chunk->refcount.load(), 0);

  // Retried in a fresh batch: counted once per reference.
  auto big = BBuf::with_capacity(64);
  ASSERT_TRUE(write_message(big, slice, slice));
  EXPECT_EQ(chunk->refcount.load(), 2);
  Bytes ref{100, 0xAC, 0x02};
  Bytes expected{0x01};
  expected.insert(expected.end(), ref.begin(), ref.end());
  expected.insert(expected.end(), ref.begin(), ref.end());
  EXPECT_EQ(Bytes(big.bytes().begin(), big.bytes().end()), expected);
}

TEST(ShmRefCommits, RefusesASliceOutsideSharedMemory) {
  Bytes out;
  VecWriter w(out);
  ShmRefCommits commits;
  EXPECT_FALSE(write_shm_reference(w, QSlice::from_vec({1, 2}), commits));
  EXPECT_EQ(commits.pending(), 0u);
  EXPECT_TRUE(out.empty());
}

}  // namespace
