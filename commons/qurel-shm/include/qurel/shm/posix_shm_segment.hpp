// PosixShmSegment: one POSIX data segment (uint32_t id, protocol 0) seen as an array of bytes
// indexed by uint32_t offsets. The provider creates its own; the POSIX client opens partners'.
// Thread safety: immutable after creation; its bytes are shared with other processes.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/segment.hpp>
#include <qurel/shm/shm_segment.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qurel::shm {

// The protocol id of POSIX shared memory.
inline constexpr std::uint32_t kPosixProtocolId = 0;

class PosixShmSegment final : public ShmSegment {
 public:
  // A new segment of `len` bytes. Errors: "Unable to create SHM array segment of {} elements:
  // out of range for ElemIndex!" above 2^32 bytes (offsets are uint32_t); Segment::create's.
  static QResult<std::shared_ptr<PosixShmSegment>> create(std::size_t len);
  // Attaches segment `id`. Errors: those of Segment::open.
  static QResult<std::shared_ptr<PosixShmSegment>> open(std::uint32_t id);

  explicit PosixShmSegment(Segment<std::uint32_t> segment) : segment_(std::move(segment)) {}

  std::uint32_t id() const { return segment_.id(); }
  std::uint8_t* address() const { return static_cast<std::uint8_t*>(segment_.address()); }
  std::size_t len() const override { return segment_.len(); }
  // Mapping address + chunk; refuses an offset past the end.
  QResult<std::uint8_t*> map(std::uint32_t chunk) const override;

 private:
  Segment<std::uint32_t> segment_;
};

}  // namespace qurel::shm
