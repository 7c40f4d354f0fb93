// QSliceReader: reads from the front of one QSlice, advancing the slice itself, so a decoder
// that returns leaves the slice at its first unread byte. Bytes read as slices share the
// slice's buffer (zero-copy). `slice` must outlive the reader.
// Thread safety: one reader and its slice are used by one thread at a time.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qurel::buffers {

class QSliceReader {
 public:
  using Mark = std::size_t;

  explicit QSliceReader(QSlice& slice) : slice_(&slice) {}

  // The slice read from, at its first unread byte.
  const QSlice& slice() const { return *slice_; }
  std::size_t remaining() const { return slice_->len(); }
  bool can_read() const { return !slice_->empty(); }

  ReadResult<std::uint8_t> read_u8() {
    if (slice_->empty()) return didnt_read();
    return slice_->base_[slice_->start_++];
  }
  ReadResult<std::uint8_t> peek_u8() const {
    if (slice_->empty()) return didnt_read();
    return slice_->base_[slice_->start_];
  }
  // Fills `out` entirely, or fails and consumes nothing.
  ReadResult<void> read_exact(std::span<std::uint8_t> out) {
    if (out.size() > remaining()) return didnt_read();
    if (!out.empty()) std::memcpy(out.data(), slice_->data(), out.size());
    slice_->start_ += out.size();
    return {};
  }
  ReadResult<void> skip(std::size_t n) { return slice_->advance(n); }

  // The next n bytes as a slice of the same buffer; fails (consuming nothing) when fewer remain.
  ReadResult<QSlice> read_slice(std::size_t n) {
    if (n > remaining()) return didnt_read();
    QSlice out = slice_->cut(0, n);
    slice_->start_ += n;
    return out;
  }
  ReadResult<QBuf> read_qbuf(std::size_t n) {
    auto slice = read_slice(n);
    if (!slice) return didnt_read();
    return QBuf::from(std::move(*slice));
  }
  // The next n bytes appended to `out` as a slice of the same buffer; fails (consuming
  // nothing) when fewer remain.
  ReadResult<void> read_into(QBuf& out, std::size_t n) {
    if (n > remaining()) return didnt_read();
    out.push_window(*slice_, 0, n);
    slice_->start_ += n;
    return {};
  }

  // Every unread byte (one slice holds them all). Valid while the slice's buffer lives.
  std::span<const std::uint8_t> contiguous_rest() const { return slice_->bytes(); }

  Mark mark() const { return slice_->start_; }
  // Goes back to an earlier mark of this reader.
  void rewind(Mark mark) { slice_->start_ = mark; }

 private:
  QSlice* slice_;
};

}  // namespace qurel::buffers
