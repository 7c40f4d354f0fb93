#include <qurel/shm/posix_shm_segment.hpp>
#include <qurel/shm/shm_client.hpp>

namespace qurel::shm {

std::uint32_t PosixShmClient::id() const { return kPosixProtocolId; }

QResult<std::shared_ptr<ShmSegment>> PosixShmClient::attach(std::uint32_t segment) const {
  return QTRY(PosixShmSegment::open(segment));
}

}  // namespace qurel::shm
