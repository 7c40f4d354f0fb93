// Segment<Id>: one POSIX shared-memory segment of the host as the rest of the subsystem uses
// it. create() draws a random id (retrying on collisions), open() maps an existing one; both
// record the id in the process's clean-up registry, and dropping the segment unregisters it
// and releases the mapping (removing the segment when this was its last holder anywhere).
// Read and write the bytes through address(), within len() (which may exceed the length
// asked for); they stay valid while this object lives.
// Thread safety: create/open from any thread; accessors are reads of immutable fields.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/segment_impl.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

namespace qurel::shm {

template <SegmentId Id>
class Segment {
 public:
  // Errors (QError messages):
  //  "Unable to create POSIX shm segment: OS error {}" — creation failed; nothing to retry.
  //  "Unable to dedicate POSIX shm segment file after 100 tries!" — every drawn id was taken.
  //  the clean-up registry's error once the process's exit sequence finalised it.
  static QResult<Segment> create(std::size_t length);
  // Errors: "Unable to open POSIX shm segment: OS error {}" (missing lock file or object,
  // permissions, map or mlock failure); "Unable to open POSIX shm segment: segment is
  // invalid!" (being removed, or not sized yet); the registry's error after the exit sequence.
  static QResult<Segment> open(Id id);

  Segment(Segment&&) noexcept = default;
  Segment& operator=(Segment&&) noexcept;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment();

  Id id() const { return shmem_.id(); }
  std::size_t len() const { return shmem_.len(); }
  void* address() const { return shmem_.address(); }

 private:
  explicit Segment(SegmentImpl<Id> shmem) : shmem_(std::move(shmem)) {}
  void unregister();

  SegmentImpl<Id> shmem_;
};

extern template class Segment<std::uint16_t>;
extern template class Segment<std::uint32_t>;

// Test seam: replaces the source of new segment ids (nullptr restores getrandom). A
// uint16_t segment takes the low 16 bits. Not for production use.
using SegmentIdSource = std::uint32_t (*)();
void set_segment_id_source_for_tests(SegmentIdSource source);

}  // namespace qurel::shm

// Debug form: "Segment { shmem: 0x7f3a... }" (the mapping address).
template <qurel::shm::SegmentId Id>
struct fmt::formatter<qurel::shm::Segment<Id>> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::shm::Segment<Id>& segment, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "Segment {{ shmem: {} }}", segment.address());
  }
};
