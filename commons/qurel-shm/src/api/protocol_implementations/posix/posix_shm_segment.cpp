#include <qurel/shm/posix_shm_segment.hpp>

namespace qurel::shm {

namespace {
// Element indexes are uint32_t: 2^32 elements at most.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 32;
}  // namespace

QResult<std::shared_ptr<PosixShmSegment>> PosixShmSegment::create(std::size_t len) {
  if (len > kMaxElements) {
    return std::unexpected(QERR("Unable to create SHM array segment of {} elements: out of range for ElemIndex!", len));
  }
  auto segment = QTRY(Segment<std::uint32_t>::create(len));
  return std::make_shared<PosixShmSegment>(std::move(segment));
}

QResult<std::shared_ptr<PosixShmSegment>> PosixShmSegment::open(std::uint32_t id) {
  auto segment = QTRY(Segment<std::uint32_t>::open(id));
  return std::make_shared<PosixShmSegment>(std::move(segment));
}

QResult<std::uint8_t*> PosixShmSegment::map(std::uint32_t chunk) const {
  if (chunk > len()) {
    return std::unexpected(QERR("Chunk offset {} lies beyond the {} bytes of SHM segment {}", chunk, len(), id()));
  }
  return address() + chunk;
}

}  // namespace qurel::shm
