// A shared-memory buffer and the reference that names it to other processes:
//  ShmBufInfo   — the reference (payload length, chunk header, the header's generation) with
//                 its wire form, four LEB128 integers;
//  PtrInSegment — where the bytes are in this process (keeps the data segment attached);
//  ShmBufInner  — one handle of a chunk: confirmed header, bytes and reference; a QSlice
//                 buffer, recognised by the codec through shm_reference();
//  QShmMut      — the allocating process's writable handle, before the buffer is shared;
//  QShm         — an immutable handle; qslice_from() turns it into a payload slice.
// Counting: a chunk header's refcount is the number of live handles in all processes plus the
// references written for partners and not yet read. Each handle gives its count back when it
// is dropped; when a process dies holding counts, nobody gives them back: its confirmations
// stop, the allocating process's validator invalidates the chunk and the provider collects it
// whatever the count says.
// Thread safety: handles may be used and dropped on any thread; a QShmMut has one owner.
#pragma once

#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/shm_reference.hpp>
#include <qurel/buffers/slice_buffer.hpp>
#include <qurel/result/result.hpp>
#include <qurel/shm/metadata_descriptor.hpp>
#include <qurel/shm/shm_segment.hpp>
#include <qurel/shm/watchdog_confirmator.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace qurel::shm {

struct ShmBufInfo {
  // Payload bytes in the chunk; never 0 in a valid reference.
  std::size_t data_len = 0;
  MetadataDescriptor metadata;
  // The header's generation when the buffer was allocated.
  std::uint32_t generation = 0;

  // data_len, metadata id, metadata index, generation, as LEB128 integers back to back.
  buffers::ShmRefBytes to_wire() const;
  // Reads the wire form from a partner's bytes: an id and index keep their low 16 bits and the
  // generation its low 32, as written. Errors ("DidntRead"): a truncated integer, a data_len
  // of 0, or bytes after the fourth integer (a reference is exactly its four integers).
  static QResult<ShmBufInfo> from_wire(buffers::QSlice bytes);

  friend bool operator==(const ShmBufInfo&, const ShmBufInfo&) = default;
};

// A chunk's bytes in this process: the attached segment and the address of the first byte.
struct PtrInSegment {
  std::shared_ptr<const ShmSegment> segment;
  std::uint8_t* ptr = nullptr;
};

class ShmBufInner final : public buffers::SliceBuffer, public buffers::ShmReference {
 public:
  // Takes over one count of the header's refcount: the allocation's own, or the one the
  // sender added when it wrote the reference this handle was read from.
  ShmBufInner(ConfirmedDescriptor metadata, PtrInSegment buf, ShmBufInfo info)
      : metadata_(std::move(metadata)), buf_(std::move(buf)), info_(info) {}
  ShmBufInner(const ShmBufInner&) = delete;
  ShmBufInner& operator=(const ShmBufInner&) = delete;
  // Gives the count back, then stops confirming the header and lets the segments go.
  ~ShmBufInner() override;

  // The first data_len bytes of the chunk.
  std::span<const std::uint8_t> bytes() const override;
  const buffers::ShmReference* shm_reference() const override { return this; }

  // The wire form of info().
  buffers::ShmRefBytes reference_bytes() const override { return info_.to_wire(); }
  // Adds the count of one reference written for a partner, which gives it back when its
  // handle drops (or, if it dies first, the watchdogs release the chunk).
  void commit_reference() const override;

  // The shared-memory protocol of the chunk, as its header says.
  std::uint32_t protocol() const;
  const ShmBufInfo& info() const { return info_; }
  const ConfirmedDescriptor& metadata() const { return metadata_; }
  std::uint8_t* data() const { return buf_.ptr; }

 private:
  ConfirmedDescriptor metadata_;
  PtrInSegment buf_;
  ShmBufInfo info_;
};

class QShm;

// The allocating process's handle, writable until it is frozen or made into a slice.
class QShmMut {
 public:
  explicit QShmMut(std::shared_ptr<ShmBufInner> inner) : inner_(std::move(inner)) {}
  QShmMut(QShmMut&&) noexcept = default;
  QShmMut& operator=(QShmMut&&) noexcept = default;
  QShmMut(const QShmMut&) = delete;
  QShmMut& operator=(const QShmMut&) = delete;

  // Valid while this handle lives.
  std::span<std::uint8_t> as_mut() { return {inner_->data(), inner_->info().data_len}; }
  std::span<const std::uint8_t> bytes() const { return inner_->bytes(); }
  const ShmBufInner& inner() const { return *inner_; }

  QShm freeze() &&;

 private:
  std::shared_ptr<ShmBufInner> inner_;
};

class QShm {
 public:
  explicit QShm(std::shared_ptr<const ShmBufInner> inner) : inner_(std::move(inner)) {}

  std::span<const std::uint8_t> bytes() const { return inner_->bytes(); }
  const ShmBufInner& inner() const { return *inner_; }
  const std::shared_ptr<const ShmBufInner>& shared() const { return inner_; }

 private:
  std::shared_ptr<const ShmBufInner> inner_;
};

inline QShm QShmMut::freeze() && { return QShm(std::move(inner_)); }

// A payload slice over the whole buffer ([0, data_len)), kind raw; clones share the handle.
buffers::QSlice qslice_from(QShm buffer);

}  // namespace qurel::shm

template <>
struct fmt::formatter<qurel::shm::ShmBufInfo> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::shm::ShmBufInfo& info, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(),
                          "ShmBufInfo {{ data_len: {}, metadata: MetadataDescriptor {{ id: {}, index: {} }}, "
                          "generation: {} }}",
                          info.data_len, info.metadata.id, info.metadata.index, info.generation);
  }
};

// Debug form: "PtrInSegment { ptr: 0x7f3a... }" (the segment is not shown).
template <>
struct fmt::formatter<qurel::shm::PtrInSegment> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::shm::PtrInSegment& where, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "PtrInSegment {{ ptr: {} }}", static_cast<const void*>(where.ptr));
  }
};
