// ShmSegment: a data segment attached in this process (ours or a partner's), as buffers and
// the reader see it whatever its protocol. Held by shared reference: every buffer in it keeps
// it mapped. Thread safety: immutable after attachment; any thread may map.
#pragma once

#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>

namespace qurel::shm {

class ShmSegment {
 public:
  virtual ~ShmSegment() = default;

  // The address of byte `chunk` in this process, valid while this segment lives. Errors: an
  // offset beyond the segment's end (a partner named it: the caller drops that reference).
  virtual QResult<std::uint8_t*> map(std::uint32_t chunk) const = 0;
  // The mapped length in bytes: what a chunk must lie within.
  virtual std::size_t len() const = 0;

 protected:
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = default;
  ShmSegment& operator=(const ShmSegment&) = default;
};

}  // namespace qurel::shm
