// QSlice: a window [start, end) on a shared, immutable byte buffer, with a kind: raw bytes or
// a shared-memory reference. A slice holds its buffer by shared reference, so a pooled receive
// buffer goes back to its pool only when the last slice cut from it is released.
// Thread safety: a value type; slices of one buffer may be used on different threads.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qurel::buffers {

enum class QSliceKind : std::uint8_t { Raw = 0, ShmPtr = 1 };

class QSlice {
 public:
  // An empty slice over no buffer.
  QSlice() = default;

  // [start, end) of `buffer`. Errors: a window that does not lie inside the buffer (or a null
  // buffer) — the caller has a bad offset and must not use the bytes.
  static QResult<QSlice> make(std::shared_ptr<const SliceBuffer> buffer, std::size_t start, std::size_t end,
                              QSliceKind kind = QSliceKind::Raw);
  // The whole of `buffer`, kind raw.
  static QSlice from_buffer(std::shared_ptr<const SliceBuffer> buffer);
  // Takes ownership of `bytes` as a new buffer.
  static QSlice from_vec(std::vector<std::uint8_t> bytes);
  static QSlice copy_of(std::span<const std::uint8_t> bytes);

  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  std::size_t len() const { return end_ - start_; }
  bool empty() const { return end_ == start_; }
  QSliceKind kind() const { return kind_; }
  void set_kind(QSliceKind kind) { kind_ = kind; }

  // The bytes of the window; valid as long as this slice or another holder of its buffer lives.
  const std::uint8_t* data() const { return base_ + start_; }
  std::span<const std::uint8_t> bytes() const { return {data(), len()}; }
  std::vector<std::uint8_t> to_vec() const { return {data(), data() + len()}; }
  const std::shared_ptr<const SliceBuffer>& buffer() const { return buffer_; }

  // Moves the start forward by n. Fails (and moves nothing) when fewer than n bytes remain.
  ReadResult<void> advance(std::size_t n) {
    if (n > len()) return didnt_read();
    start_ += n;
    return {};
  }

  // The window [from, to) relative to this slice, sharing its buffer, kind raw; nothing when
  // it does not lie inside this slice.
  std::optional<QSlice> subslice(std::size_t from, std::size_t to) const;

  // The window [from, to) of `of`, made in place (QBuf::push_window). The caller has checked
  // from <= to <= of.len().
  struct Window {
    const QSlice& of;
    std::size_t from;
    std::size_t to;
  };
  explicit QSlice(const Window& w)
      : buffer_(w.of.buffer_), base_(w.of.base_), start_(w.of.start_ + w.from), end_(w.of.start_ + w.to) {}

  // Two slices are equal when their bytes are (buffers and kinds aside).
  friend bool operator==(const QSlice& a, const QSlice& b);

 private:
  friend class QSliceReader;
  friend class QBufReader;

  QSlice(std::shared_ptr<const SliceBuffer> buffer, const std::uint8_t* base, std::size_t start, std::size_t end,
         QSliceKind kind);
  // Caller guarantees from <= to <= len().
  QSlice cut(std::size_t from, std::size_t to) const {
    return QSlice(buffer_, base_, start_ + from, start_ + to, QSliceKind::Raw);
  }

  std::shared_ptr<const SliceBuffer> buffer_;
  // The buffer's first byte, cached: buffers never move once shared.
  const std::uint8_t* base_ = nullptr;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  QSliceKind kind_ = QSliceKind::Raw;
};

}  // namespace qurel::buffers
