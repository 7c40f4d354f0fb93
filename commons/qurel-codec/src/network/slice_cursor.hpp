// SliceCursor: a ByteReader over one received slice that keeps its position in itself, as
// SpanWriter does for writing. A decoder that makes one on its stack for a whole message keeps
// the position in a register; QSliceReader keeps it in the slice, where every byte stored into
// the message being filled (a byte store may alias it) forces a store and a reload. The caller
// moves its own reader by consumed() once the message is read, and not at all when it failed.
// Bytes read as slices share the slice's buffer, as with QSliceReader.
// `slice` must outlive the cursor and stay unchanged meanwhile. Thread safety: one thread.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qurel::codec::net {

class SliceCursor {
 public:
  using Mark = const std::uint8_t*;

  explicit SliceCursor(const buffers::QSlice& slice)
      : slice_(&slice), begin_(slice.data()), pos_(begin_), end_(begin_ + slice.len()) {}

  // Bytes read so far.
  std::size_t consumed() const { return static_cast<std::size_t>(pos_ - begin_); }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  buffers::ReadResult<std::uint8_t> read_u8() {
    if (pos_ == end_) return buffers::didnt_read();
    return *pos_++;
  }
  buffers::ReadResult<std::uint8_t> peek_u8() const {
    if (pos_ == end_) return buffers::didnt_read();
    return *pos_;
  }
  // Fills `out` entirely, or fails and consumes nothing.
  buffers::ReadResult<void> read_exact(std::span<std::uint8_t> out) {
    if (out.size() > remaining()) return buffers::didnt_read();
    if (!out.empty()) std::memcpy(out.data(), pos_, out.size());
    pos_ += out.size();
    return {};
  }
  buffers::ReadResult<void> skip(std::size_t n) {
    if (n > remaining()) return buffers::didnt_read();
    pos_ += n;
    return {};
  }
  // The next n bytes as a slice of the same buffer; fails (consuming nothing) when fewer remain.
  buffers::ReadResult<buffers::QSlice> read_slice(std::size_t n) {
    if (n > remaining()) return buffers::didnt_read();
    const std::size_t from = consumed();
    pos_ += n;
    return buffers::QSlice(buffers::QSlice::Window{*slice_, from, from + n});
  }
  buffers::ReadResult<buffers::QBuf> read_qbuf(std::size_t n) {
    auto slice = read_slice(n);
    if (!slice) return buffers::didnt_read();
    return buffers::QBuf::from(std::move(*slice));
  }
  // The next n bytes appended to `out` as a slice of the same buffer.
  buffers::ReadResult<void> read_into(buffers::QBuf& out, std::size_t n) {
    if (n > remaining()) return buffers::didnt_read();
    const std::size_t from = consumed();
    out.push_window(*slice_, from, from + n);
    pos_ += n;
    return {};
  }

  std::span<const std::uint8_t> contiguous_rest() const { return {pos_, remaining()}; }

  Mark mark() const { return pos_; }
  void rewind(Mark mark) { pos_ = mark; }

 private:
  const buffers::QSlice* slice_;
  const std::uint8_t* begin_;
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

}  // namespace qurel::codec::net
