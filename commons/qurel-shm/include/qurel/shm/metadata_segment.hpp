// MetadataSegment: a uint16_t-id segment holding one Metadata block of 32,768 chunk headers
// and their watchdog words. Shared within the process by std::shared_ptr: every descriptor
// that points into it keeps it mapped.
// Thread safety: immutable after creation; the headers themselves are atomics.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/chunk_header.hpp>
#include <qurel/shm/segment.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qurel::shm {

inline constexpr std::size_t kMetadataEntries = 32768;

// The layout of a metadata segment: header i at i * 32; the watchdog of entry i is bit
// (i mod 64) of the word at 1,048,576 + (i div 64) * 8. Only the first 512 words are used.
struct Metadata {
  std::array<ChunkHeaderType, kMetadataEntries> headers;
  std::array<std::atomic<std::uint64_t>, kMetadataEntries> watchdogs;
};
static_assert(sizeof(Metadata) == 1310720);
static_assert(offsetof(Metadata, watchdogs) == 1048576);

class MetadataSegment {
 public:
  // A new segment of sizeof(Metadata) bytes. Errors: those of Segment::create.
  static QResult<std::shared_ptr<MetadataSegment>> create();
  // Opens a partner's (or our own) segment `id`. Errors: those of Segment::open, and a
  // segment shorter than a Metadata block (refused: its headers would lie outside it).
  static QResult<std::shared_ptr<MetadataSegment>> open(std::uint16_t id);

  MetadataSegment(Segment<std::uint16_t> segment, Metadata* metadata)
      : segment_(std::move(segment)), metadata_(metadata) {}
  MetadataSegment(const MetadataSegment&) = delete;
  MetadataSegment& operator=(const MetadataSegment&) = delete;

  std::uint16_t id() const { return segment_.id(); }
  // Valid while this segment lives.
  Metadata& metadata() const { return *metadata_; }

 private:
  Segment<std::uint16_t> segment_;
  Metadata* metadata_;
};

}  // namespace qurel::shm
