#include <qurel/shm/segment_impl.hpp>

#include "shm_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace qurel::shm {
namespace {

constexpr mode_t kSegmentMode = S_IRUSR | S_IWUSR;
// Lock files live in a directory every local user can write: never follow a link planted
// under a lock file's name. Children (spawned programs) must not inherit our flocks.
constexpr int kLockOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;

std::atomic<MlockFn> g_segment_mlock{nullptr};

int segment_mlock(const void* address, std::size_t length) {
  if (auto* fn = g_segment_mlock.load(std::memory_order_acquire)) {
    return fn(address, length);
  }
  return ::mlock(address, length);
}

std::uint32_t segment_errno() { return static_cast<std::uint32_t>(errno); }

struct SegmentParts {
  Mapping mapping;
  UniqueFd lock_fd;
};

// Maps the whole object and locks it into memory; a failed mlock releases the mapping again
// and reports mlock's code.
std::expected<Mapping, std::uint32_t> map_segment_object(std::size_t length, int object_fd) {
  constexpr int prot = PROT_READ | PROT_WRITE;
  constexpr int flags = MAP_SHARED | MAP_NORESERVE;
  SHM_LOG(trace, unix_layer, "mmap(addr=NULL, length={}, prot={:X}, flags={:X}, f={}, offset=0)", length, prot, flags,
          object_fd);
  void* address = ::mmap(nullptr, length, prot, flags, object_fd, 0);
  if (address == MAP_FAILED) {
    return std::unexpected(segment_errno());
  }
  Mapping mapping(address, length);
  SHM_LOG(trace, unix_layer, "mlock(addr={}, length={})", address, length);
  if (segment_mlock(address, length) != 0) {
    const auto code = segment_errno();
    return std::unexpected(code);  // `mapping` unmaps on the way out
  }
  return mapping;
}

// The size the object reports, or the OS error.
std::expected<std::size_t, std::uint32_t> segment_object_size(int object_fd) {
  struct stat st {};
  if (::fstat(object_fd, &st) != 0) {
    return std::unexpected(segment_errno());
  }
  return static_cast<std::size_t>(st.st_size);
}

bool segment_would_block() { return errno == EWOULDBLOCK || errno == EAGAIN; }

std::expected<SegmentParts, SegmentCreateFailure> create_segment_parts(std::uint64_t id, std::size_t length) {
  using Kind = SegmentCreateFailure::Kind;
  auto os_failure = [](std::uint32_t code) { return std::unexpected(SegmentCreateFailure{Kind::os_error, code}); };
  const auto lock_path = segment_lock_path(id);
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kSegmentMode));
  if (!lock_fd.valid()) {
    if (errno == EEXIST) {
      return std::unexpected(SegmentCreateFailure{Kind::id_in_use});
    }
    return os_failure(segment_errno());
  }
  const auto name = segment_object_name(id);
  SHM_LOG(trace, unix_layer, "shm_open(name={}, flag={}, mode={})", name, "O_RDWR | O_CREAT | O_EXCL",
          "S_IRUSR | S_IWUSR");
  UniqueFd object_fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, kSegmentMode));
  if (!object_fd.valid()) {
    if (errno == EEXIST) {
      return std::unexpected(SegmentCreateFailure{Kind::id_in_use});
    }
    return os_failure(segment_errno());
  }
  if (::flock(lock_fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (segment_would_block()) {
      return std::unexpected(SegmentCreateFailure{Kind::id_in_use});
    }
    return os_failure(segment_errno());
  }
  SHM_LOG(trace, unix_layer, "ftruncate(fd={}, len={})", object_fd.get(), length);
  if (::ftruncate(object_fd.get(), static_cast<off_t>(length)) != 0) {
    return os_failure(segment_errno());
  }
  auto size = segment_object_size(object_fd.get());
  if (!size) {
    return os_failure(size.error());
  }
  if (*size == 0) {
    return os_failure(0);
  }
  auto mapping = map_segment_object(*size, object_fd.get());
  if (!mapping) {
    return os_failure(mapping.error());
  }
  return SegmentParts{std::move(*mapping), std::move(lock_fd)};
}

std::expected<SegmentParts, SegmentOpenFailure> open_segment_parts(std::uint64_t id) {
  using Kind = SegmentOpenFailure::Kind;
  auto os_failure = [](std::uint32_t code) { return std::unexpected(SegmentOpenFailure{Kind::os_error, code}); };
  const auto lock_path = segment_lock_path(id);
  SHM_LOG(trace, unix_layer, "open(name={:?}, flag={}, mode={})", lock_path, "O_RDWR", "S_IRUSR | S_IWUSR");
  UniqueFd lock_fd(::open(lock_path.c_str(), kLockOpenFlags));
  if (!lock_fd.valid()) {
    return os_failure(segment_errno());
  }
  const auto name = segment_object_name(id);
  SHM_LOG(trace, unix_layer, "shm_open(name={}, flag={}, mode={})", name, "O_RDWR", "S_IRUSR | S_IWUSR");
  UniqueFd object_fd(::shm_open(name.c_str(), O_RDWR, kSegmentMode));
  if (!object_fd.valid()) {
    return os_failure(segment_errno());
  }
  if (::flock(lock_fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (segment_would_block()) {
      return std::unexpected(SegmentOpenFailure{Kind::invalidated});
    }
    return os_failure(segment_errno());
  }
  auto size = segment_object_size(object_fd.get());
  if (!size) {
    return os_failure(size.error());
  }
  if (*size == 0) {
    return std::unexpected(SegmentOpenFailure{Kind::invalidated});
  }
  auto mapping = map_segment_object(*size, object_fd.get());
  if (!mapping) {
    return os_failure(mapping.error());
  }
  return SegmentParts{std::move(*mapping), std::move(lock_fd)};
}

void remove_segment_files(std::uint64_t id) {
  (void)::shm_unlink(segment_object_name(id).c_str());
  (void)::unlink(segment_lock_path(id).c_str());
}

}  // namespace

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') {
    return dir;
  }
  return "/tmp";
}

std::string segment_object_name(std::uint64_t id) { return fmt::format("{}.qurel", id); }

std::string segment_lock_path(std::uint64_t id) {
  auto dir = temporary_directory();
  if (dir.back() != '/') {
    dir += '/';
  }
  return dir + segment_object_name(id);
}

void set_mlock_for_tests(MlockFn fn) { g_segment_mlock.store(fn, std::memory_order_release); }

template <SegmentId Id>
std::expected<SegmentImpl<Id>, SegmentCreateFailure> SegmentImpl<Id>::create(Id id, std::size_t length) {
  auto parts = create_segment_parts(id, length);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  return SegmentImpl(std::move(parts->mapping), std::move(parts->lock_fd), id);
}

template <SegmentId Id>
std::expected<SegmentImpl<Id>, SegmentOpenFailure> SegmentImpl<Id>::open(Id id) {
  auto parts = open_segment_parts(id);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  return SegmentImpl(std::move(parts->mapping), std::move(parts->lock_fd), id);
}

template <SegmentId Id>
SegmentImpl<Id>& SegmentImpl<Id>::operator=(SegmentImpl&& other) noexcept {
  if (this != &other) {
    release();
    mapping_ = std::move(other.mapping_);
    lock_fd_ = std::move(other.lock_fd_);
    id_ = other.id_;
  }
  return *this;
}

template <SegmentId Id>
SegmentImpl<Id>::~SegmentImpl() {
  release();
}

template <SegmentId Id>
void SegmentImpl<Id>::release() {
  if (!lock_fd_.valid()) {
    return;
  }
  mapping_.reset();
  // Converting our shared lock to an exclusive one succeeds only when no other descriptor
  // anywhere holds a lock: then nobody else uses the segment and we remove it.
  if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) == 0) {
    remove_segment_files(id_);
  }
  lock_fd_.reset();
}

template class SegmentImpl<std::uint16_t>;
template class SegmentImpl<std::uint32_t>;

void ensure_not_persistent(std::uint64_t id) {
  UniqueFd lock_fd(::open(segment_lock_path(id).c_str(), kLockOpenFlags));
  if (!lock_fd.valid()) {
    if (errno == ENOENT) {
      remove_segment_files(id);
    }
    return;
  }
  const bool unused = ::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0;
  lock_fd.reset();  // releases the lock before removing, as every holder expects
  if (unused) {
    remove_segment_files(id);
  }
}

}  // namespace qurel::shm
