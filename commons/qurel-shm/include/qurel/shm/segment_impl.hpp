// SegmentImpl<Id>: the operating-system layer of one named POSIX shared-memory segment.
// Owns the mapping and this process's descriptor of the segment's lock file, on which it
// holds a shared flock for as long as it lives; releasing it unmaps and, when an exclusive
// lock can be had (no other holder anywhere), removes the object "{id}.qurel" and the lock
// file of the same name in the temporary directory (TMPDIR, else "/tmp").
// Ids are uint16_t (metadata segments) or uint32_t (data segments); both widths name their
// files by the decimal value alone, so equal values of either width are one segment.
// Every mapping is mlock()ed whole. As root mlock of any size succeeds, while a normal
// user's default RLIMIT_MEMLOCK of 8 MiB makes large segments fail with OS error 12; the
// call goes through set_mlock_for_tests() so tests can make it fail where it would not.
// Thread safety: create/open from any thread; one object is owned and released by one owner.
#pragma once

#include <qurel/shm/mapping.hpp>
#include <qurel/shm/unique_fd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace qurel::shm {

template <class Id>
concept SegmentId = std::same_as<Id, std::uint16_t> || std::same_as<Id, std::uint32_t>;

// Why creating failed: the id is taken (its lock file or object exists, or someone locks the
// fresh lock file), or an OS error (code 0 when none is known).
struct SegmentCreateFailure {
  enum class Kind { id_in_use, os_error } kind;
  std::uint32_t os_code = 0;
  friend bool operator==(const SegmentCreateFailure&, const SegmentCreateFailure&) = default;
};

// Why opening failed: an OS error, or the segment is invalidated (its lock file is locked
// exclusively, that is, being removed, or its object has size 0, not yet sized).
struct SegmentOpenFailure {
  enum class Kind { os_error, invalidated } kind;
  std::uint32_t os_code = 0;
  friend bool operator==(const SegmentOpenFailure&, const SegmentOpenFailure&) = default;
};

template <SegmentId Id>
class SegmentImpl {
 public:
  // Creates the lock file and the object of `id` exclusively, sizes the object to `length`
  // (non-zero), maps and mlocks it. A failure removes nothing it created (a later creation of
  // the same id is then id_in_use) and leaves no descriptor open.
  static std::expected<SegmentImpl, SegmentCreateFailure> create(Id id, std::size_t length);
  // Opens and maps the existing segment `id`; its size is the one the object reports.
  static std::expected<SegmentImpl, SegmentOpenFailure> open(Id id);

  SegmentImpl(SegmentImpl&&) noexcept = default;
  SegmentImpl& operator=(SegmentImpl&&) noexcept;
  SegmentImpl(const SegmentImpl&) = delete;
  SegmentImpl& operator=(const SegmentImpl&) = delete;
  // Unmaps, then removes the object and lock file when this was the last holder.
  ~SegmentImpl();

  Id id() const { return id_; }
  // The mapped length: the size the object reported, not the length asked for.
  std::size_t len() const { return mapping_.len(); }
  void* address() const { return mapping_.address(); }
  // False only for a moved-from object.
  bool valid() const { return lock_fd_.valid(); }

 private:
  SegmentImpl(Mapping mapping, UniqueFd lock_fd, Id id)
      : mapping_(std::move(mapping)), lock_fd_(std::move(lock_fd)), id_(id) {}
  void release();

  Mapping mapping_;
  UniqueFd lock_fd_;
  Id id_ = 0;
};

extern template class SegmentImpl<std::uint16_t>;
extern template class SegmentImpl<std::uint32_t>;

// The removal check run at exit for ids still recorded (either width, widened): when the
// id's lock file is missing, or an exclusive lock on a fresh descriptor of it is granted (no
// descriptor anywhere, this process's included, holds a lock), the object and the lock file
// are removed. Any other outcome removes nothing. Never fails, logs nothing.
void ensure_not_persistent(std::uint64_t id);

// The names of segment `id`: the object name given to shm_open ("{id}.qurel", no leading
// "/") and the lock file's path in the current temporary directory.
std::string segment_object_name(std::uint64_t id);
std::string segment_lock_path(std::uint64_t id);
// TMPDIR when set and not empty, else "/tmp". Read on every call.
std::string temporary_directory();

// Test seam: replaces the mlock used on every new mapping (nullptr restores the real one).
// A replacement reports failure as mlock does: -1 with errno set. Not for production use.
using MlockFn = int (*)(const void* address, std::size_t length);
void set_mlock_for_tests(MlockFn fn);

}  // namespace qurel::shm
