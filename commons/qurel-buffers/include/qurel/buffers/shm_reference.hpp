// ShmReference: what a shared-memory buffer offers the codec so that a payload slice can
// travel as a reference to the chunk instead of its bytes. The shared-memory subsystem
// implements it; the codec writes reference_bytes() and, only once the whole message has been
// written, calls commit_reference() (see ShmRefCommits in the codec).
// Thread safety: both calls may come from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qurel::buffers {

// The wire bytes of one reference: a handful of varints, never more than 40 bytes.
struct ShmRefBytes {
  std::array<std::uint8_t, 40> data{};
  std::uint8_t len = 0;

  std::span<const std::uint8_t> bytes() const { return {data.data(), len}; }
};

class ShmReference {
 public:
  virtual ~ShmReference() = default;

  // The bytes that name this buffer to a receiving process.
  virtual ShmRefBytes reference_bytes() const = 0;

  // Counts one more reference to the chunk (the receiver releases it). Called exactly once
  // per reference that went out in a successfully written message.
  virtual void commit_reference() const = 0;

 protected:
  ShmReference() = default;
  ShmReference(const ShmReference&) = default;
  ShmReference& operator=(const ShmReference&) = default;
};

}  // namespace qurel::buffers
