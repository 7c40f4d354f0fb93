// SpanWriter: writes into a span of bytes that it does not own, keeping its position in itself.
// An encoder that fills the free space of a batch makes one on its stack and sets the batch's
// length once at the end: the position then lives in a register, where a batch's own length
// would be stored and read back after every byte (a byte store may alias it). A failed write
// writes nothing; bytes written before are only scratch until the caller commits them.
// `space` must outlive the writer. Thread safety: one thread.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qslice.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace qurel::buffers {

// Copies `bytes` to `to`. Keys, ids and small payloads are a few bytes: they move as fixed-size
// words the compiler inlines (two overlapping words from 8 to 16 bytes) instead of a call.
inline void copy_bytes(std::uint8_t* to, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::uint8_t* from = bytes.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n != 0) {
    std::memcpy(to, from, n);
  }
}

class SpanWriter {
 public:
  explicit SpanWriter(std::span<std::uint8_t> space)
      : begin_(space.data()), pos_(space.data()), end_(space.data() + space.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  std::size_t written() const { return static_cast<std::size_t>(pos_ - begin_); }

  WriteResult write_u8(std::uint8_t b) {
    if (pos_ == end_) return didnt_write();
    *pos_++ = b;
    return {};
  }
  WriteResult write_exact(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > remaining()) return didnt_write();
    copy_bytes(pos_, bytes);
    pos_ += bytes.size();
    return {};
  }
  WriteResult write_slice(const QSlice& slice) { return write_exact(slice.bytes()); }

 private:
  std::uint8_t* begin_;
  std::uint8_t* pos_;
  std::uint8_t* end_;
};

}  // namespace qurel::buffers
