// BBuf: a fixed-capacity byte buffer (storage, capacity, length) that writes append to. A
// write that does not fit fails without writing; write_partial copies what fits. Setting the
// length back undoes writes (a failed encode restores the length it saw before).
// The storage never moves, so a BBuf behind a shared_ptr can back QSlices (bytes [0, len)).
// Thread safety: one thread writes; shared read-only once slices point into it.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/buffers/span_writer.hpp>
#include <qurel/result/assert.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace qurel::buffers {

class BBuf final : public SliceBuffer {
 public:
  using Mark = std::size_t;

  // Zero-filled storage of n bytes, length 0.
  static BBuf with_capacity(std::size_t n) { return BBuf(n); }

  std::size_t capacity() const { return capacity_; }
  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  // Bytes that can still be written.
  std::size_t remaining() const { return capacity_ - len_; }

  std::span<const std::uint8_t> bytes() const override { return {storage_.get(), len_}; }
  // The whole storage, for patching written bytes (a length prefix) or filling the free part.
  std::uint8_t* data() { return storage_.get(); }
  std::span<std::uint8_t> free_space() { return {storage_.get() + len_, remaining()}; }

  WriteResult write_u8(std::uint8_t b) {
    if (len_ == capacity_) return didnt_write();
    storage_[len_++] = b;
    return {};
  }
  WriteResult write_exact(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > remaining()) return didnt_write();
    copy_bytes(storage_.get() + len_, bytes);
    len_ += bytes.size();
    return {};
  }
  // A payload slice: its bytes are copied in.
  WriteResult write_slice(const QSlice& slice) { return write_exact(slice.bytes()); }
  // Copies as many bytes as fit; returns how many.
  std::size_t write_partial(std::span<const std::uint8_t> bytes);

  // Sets the length; n must not exceed the capacity. Going back undoes the writes after n.
  void set_len(std::size_t n) {
    QUREL_ASSERT(n <= capacity_, "a BBuf's length never exceeds its capacity");
    len_ = n;
  }
  void clear() { len_ = 0; }

  Mark mark() const { return len_; }
  void rewind(Mark mark) { set_len(mark); }

 private:
  explicit BBuf(std::size_t n) : storage_(std::make_unique<std::uint8_t[]>(n)), capacity_(n) {}

  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_;
  std::size_t len_ = 0;
};

}  // namespace qurel::buffers
