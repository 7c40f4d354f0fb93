// ShmReader: turns a partner's reference (ShmBufInfo) into a buffer mapped in this process,
// through a client storage (the one given to the runtime, else GLOBAL_CLIENT_STORAGE), the
// metadata subscription and the confirmator. Copies share the storage.
// Thread safety: read_shmbuf() from any number of threads at once.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/shm_buf.hpp>
#include <qurel/shm/shm_client_storage.hpp>

#include <cstdint>
#include <memory>

namespace qurel::shm {

class ShmReader {
 public:
  explicit ShmReader(std::shared_ptr<ShmClientStorage> storage) : storage_(std::move(storage)) {}
  // A reader over GLOBAL_CLIENT_STORAGE. Errors: the global is finalised (past exit).
  static QResult<ShmReader> over_global_storage();

  // The buffer `info` names, confirmed while it lives. Every field of `info` and of the
  // header it names comes from a partner and is checked: errors are a metadata segment that
  // cannot be opened or an index out of range, "Unsupported SHM protocol: {}", a data
  // segment that cannot be opened, a chunk that does not lie within its data segment, and
  // "Buffer is invalidated" for a stale reference (the header was given back, perhaps to
  // another chunk, or its watchdog was invalidated). A refused reference leaves the header's
  // count alone; the count its sender added is then given back by the watchdogs (nobody
  // confirms the chunk, so its allocator invalidates and collects it). The caller drops the
  // message that carried it.
  QResult<std::shared_ptr<ShmBufInner>> read_shmbuf(const ShmBufInfo& info) const;

  // See ShmClientStorage::ensure_data_segment.
  QResult<std::shared_ptr<const ShmSegment>> ensure_data_segment(std::uint32_t protocol, std::uint32_t segment) const {
    return storage_->ensure_data_segment(protocol, segment);
  }

  const std::shared_ptr<ShmClientStorage>& storage() const { return storage_; }

 private:
  std::shared_ptr<ShmClientStorage> storage_;
};

}  // namespace qurel::shm
