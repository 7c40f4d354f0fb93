// QBufReader: reads a QBuf of one or many slices in order. A field that lies inside one slice
// comes out as a sub-slice of it (zero-copy); only a field that straddles two slices is copied.
// `buf` must outlive the reader and stay unchanged while it reads.
// Thread safety: one reader is used by one thread at a time.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel::buffers {

class QBufReader {
 public:
  struct Mark {
    std::size_t index;
    std::size_t offset;
    std::size_t remaining;
  };

  explicit QBufReader(const QBuf& buf);
  // A reader over a temporary would outlive its bytes.
  explicit QBufReader(const QBuf&& buf) = delete;

  std::size_t remaining() const { return remaining_; }
  bool can_read() const { return remaining_ != 0; }

  ReadResult<std::uint8_t> read_u8() {
    if (remaining_ == 0) return didnt_read();
    const QSlice& s = buf_->slices()[index_];
    std::uint8_t b = s.data()[offset_];
    if (offset_ + 1 < s.len()) {
      ++offset_;
      --remaining_;
    } else {
      consume(1);
    }
    return b;
  }
  ReadResult<std::uint8_t> peek_u8() const {
    if (remaining_ == 0) return didnt_read();
    return buf_->slices()[index_].data()[offset_];
  }
  // Fills `out` entirely, or fails and consumes nothing.
  ReadResult<void> read_exact(std::span<std::uint8_t> out);
  ReadResult<void> skip(std::size_t n);

  // The next n bytes as one slice: shares the buffer when they lie in one slice, else a copy.
  ReadResult<QSlice> read_slice(std::size_t n);
  // The next n bytes as a QBuf of sub-slices; never copies.
  ReadResult<QBuf> read_qbuf(std::size_t n);
  // The same, appended to `out`.
  ReadResult<void> read_into(QBuf& out, std::size_t n);
  // The rest of the current slice, at most `max` bytes, as a sub-slice; fails at the end.
  ReadResult<QSlice> next_slice(std::size_t max);

  // The unread bytes of the current slice (empty at the end). Valid while the QBuf lives.
  std::span<const std::uint8_t> contiguous_rest() const {
    if (remaining_ == 0) return {};
    return buf_->slices()[index_].bytes().subspan(offset_);
  }

  Mark mark() const { return {index_, offset_, remaining_}; }
  // Goes back to an earlier mark of this reader.
  void rewind(Mark mark) {
    index_ = mark.index;
    offset_ = mark.offset;
    remaining_ = mark.remaining;
  }

 private:
  // Caller guarantees n <= remaining_.
  void consume(std::size_t n);
  // Moves past exhausted slices, so that the current slice has an unread byte (or the end).
  void settle();

  const QBuf* buf_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  std::size_t remaining_;
};

}  // namespace qurel::buffers
