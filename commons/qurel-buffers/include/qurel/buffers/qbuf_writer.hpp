// QBufWriter: appends to a QBuf. Bytes collect in a growable tail that becomes a slice of the
// QBuf; a payload slice is appended by reference (no copy). Writes do not fail. The tail is
// pushed by flush() and by the destructor: read the QBuf only after one of them.
// `out` must outlive the writer. Thread safety: one thread.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qurel::buffers {

class QBufWriter {
 public:
  explicit QBufWriter(QBuf& out) : out_(&out) {}
  ~QBufWriter() { flush(); }
  QBufWriter(const QBufWriter&) = delete;
  QBufWriter& operator=(const QBufWriter&) = delete;

  std::size_t remaining() const { return tail_.max_size() - tail_.size(); }

  WriteResult write_u8(std::uint8_t b) {
    tail_.push_back(b);
    return {};
  }
  WriteResult write_exact(std::span<const std::uint8_t> bytes) {
    tail_.insert(tail_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // Appends `slice` itself: the QBuf then shares its buffer.
  WriteResult write_slice(const QSlice& slice);

  // Pushes the bytes written so far into the QBuf.
  void flush();

 private:
  QBuf* out_;
  std::vector<std::uint8_t> tail_;
};

}  // namespace qurel::buffers
