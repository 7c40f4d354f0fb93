// SliceBuffer: any immutable byte buffer a QSlice can point into (a vector, a pooled receive
// buffer, a shared-memory chunk). Implementations expose their bytes, and a type test lets
// one subsystem recognise its own buffers among the slices of a payload.
// Contract: once a buffer is shared, bytes() returns the same address and length for the
// rest of its life. Thread safety: bytes() may be called from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace qurel::buffers {

class ShmReference;

class SliceBuffer {
 public:
  virtual ~SliceBuffer() = default;

  virtual std::span<const std::uint8_t> bytes() const = 0;

  // The shared-memory side of this buffer, or nullptr for ordinary memory. The pointer lives
  // as long as this buffer.
  virtual const ShmReference* shm_reference() const { return nullptr; }

  // Type test: this buffer as a T, or nullptr when it is another kind of buffer.
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }

 protected:
  SliceBuffer() = default;
  SliceBuffer(const SliceBuffer&) = default;
  SliceBuffer& operator=(const SliceBuffer&) = default;
};

}  // namespace qurel::buffers
