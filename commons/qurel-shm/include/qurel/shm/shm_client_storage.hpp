// ShmClientStorage: the clients of the protocols this process can read (fixed at
// construction) and the data segments attached through them (attached on first use, kept
// while the storage lives). GLOBAL_CLIENT_STORAGE holds the default set, the POSIX client.
// ShmClientSetBuilder assembles a set of clients.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/shm_client.hpp>
#include <qurel/shm/shm_global.hpp>
#include <qurel/shm/shm_segment.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace qurel::shm {

class ShmClientStorage {
 public:
  using Clients = std::map<std::uint32_t, std::shared_ptr<const ShmClient>>;

  explicit ShmClientStorage(Clients clients) : clients_(std::move(clients)) {}
  ShmClientStorage(const ShmClientStorage&) = delete;
  ShmClientStorage& operator=(const ShmClientStorage&) = delete;

  // The protocol ids of the clients, ascending.
  std::vector<std::uint32_t> supported_protocols() const;

  // Data segment `segment` of `protocol`, attached on first use, once however many threads
  // ask at the same moment. Errors: "Unsupported SHM protocol: {}" when no client serves
  // the protocol; the client's attach error (not remembered: the next reference tries again).
  QResult<std::shared_ptr<const ShmSegment>> ensure_data_segment(std::uint32_t protocol, std::uint32_t segment);

  // Observability: segments attached so far.
  std::size_t attached_count() const;

 private:
  // Constant after construction.
  const Clients clients_;
  mutable sync::RawSharedMutex mutex_;
  // Never emptied. Key: protocol << 32 | segment id.
  std::map<std::uint64_t, std::shared_ptr<const ShmSegment>> segments_ QUREL_GUARDED_BY(mutex_);
};

class ShmClientSetBuilder {
 public:
  // The POSIX client under protocol 0.
  static ShmClientSetBuilder with_default_client_set();
  // An empty set.
  static ShmClientSetBuilder empty() { return {}; }

  // Adds (or replaces) the client of its protocol.
  ShmClientSetBuilder&& with_client(std::shared_ptr<const ShmClient> client) &&;
  std::shared_ptr<ShmClientStorage> build() &&;

 private:
  ShmClientStorage::Clients clients_;
};

// GLOBAL_CLIENT_STORAGE: the default client set, made on first use.
ShmGlobal<std::shared_ptr<ShmClientStorage>>& global_client_storage();

}  // namespace qurel::shm
