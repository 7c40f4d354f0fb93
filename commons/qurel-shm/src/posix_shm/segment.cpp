#include <qurel/shm/cleanup.hpp>
#include <qurel/shm/os_random.hpp>
#include <qurel/shm/segment.hpp>

#include "shm_log.hpp"

#include <atomic>

namespace qurel::shm {
namespace {

constexpr int kSegmentCreateTries = 100;

std::atomic<SegmentIdSource> g_segment_id_source{nullptr};

std::uint32_t random_segment_id() {
  if (auto* source = g_segment_id_source.load(std::memory_order_acquire)) {
    return source();
  }
  return static_cast<std::uint32_t>(os_random_u64());
}

}  // namespace

void set_segment_id_source_for_tests(SegmentIdSource source) {
  g_segment_id_source.store(source, std::memory_order_release);
}

template <SegmentId Id>
QResult<Segment<Id>> Segment<Id>::create(std::size_t length) {
  // The registry stays live (its finalisation waits) until this segment is recorded in it.
  auto cleanup = QTRY(cleanup_global().use());
  for (int tries = 0; tries < kSegmentCreateTries; ++tries) {
    const auto id = static_cast<Id>(random_segment_id());
    auto created = SegmentImpl<Id>::create(id, length);
    if (created) {
      cleanup->register_id(id);
      SHM_LOG(debug, segment, "Created SHM segment, len: {}, id: {}", length, id);
      return Segment(std::move(*created));
    }
    if (created.error().kind == SegmentCreateFailure::Kind::os_error) {
      return std::unexpected(QERR("Unable to create POSIX shm segment: OS error {}", created.error().os_code));
    }
  }
  return std::unexpected(QERR("Unable to dedicate POSIX shm segment file after {} tries!", kSegmentCreateTries));
}

template <SegmentId Id>
QResult<Segment<Id>> Segment<Id>::open(Id id) {
  auto cleanup = QTRY(cleanup_global().use());
  auto opened = SegmentImpl<Id>::open(id);
  if (!opened) {
    if (opened.error().kind == SegmentOpenFailure::Kind::invalidated) {
      return std::unexpected(QERR("Unable to open POSIX shm segment: segment is invalid!"));
    }
    return std::unexpected(QERR("Unable to open POSIX shm segment: OS error {}", opened.error().os_code));
  }
  cleanup->register_id(id);
  SHM_LOG(debug, segment, "Opened SHM segment, id: {}", id);
  return Segment(std::move(*opened));
}

template <SegmentId Id>
Segment<Id>& Segment<Id>::operator=(Segment&& other) noexcept {
  if (this != &other) {
    unregister();
    shmem_ = std::move(other.shmem_);
  }
  return *this;
}

template <SegmentId Id>
Segment<Id>::~Segment() {
  unregister();
  // shmem_ releases itself next, closing the lock descriptor last.
}

template <SegmentId Id>
void Segment<Id>::unregister() {
  if (shmem_.valid()) {
    unregister_cleanup(shmem_.id());
  }
}

template class Segment<std::uint16_t>;
template class Segment<std::uint32_t>;

}  // namespace qurel::shm
