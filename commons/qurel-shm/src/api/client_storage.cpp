#include <qurel/shm/shm_client_storage.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <mutex>

namespace qurel::shm {

std::vector<std::uint32_t> ShmClientStorage::supported_protocols() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(clients_.size());
  for (const auto& [id, client] : clients_) {
    ids.push_back(id);
  }
  return ids;
}

QResult<std::shared_ptr<const ShmSegment>> ShmClientStorage::ensure_data_segment(std::uint32_t protocol,
                                                                                   std::uint32_t segment) {
  const std::uint64_t key = (std::uint64_t{protocol} << 32) | segment;
  {
    sync::SharedMutexLock lock(mutex_);
    if (auto found = segments_.find(key); found != segments_.end()) {
      return found->second;
    }
  }
  auto client = clients_.find(protocol);
  if (client == clients_.end()) {
    return std::unexpected(QERR("Unsupported SHM protocol: {}", protocol));
  }
  sync::UniqueMutexLock lock(mutex_);
  if (auto found = segments_.find(key); found != segments_.end()) {
    return found->second;
  }
  // Attached under the write lock, so that racing first references attach it once.
  auto attached = QTRY(client->second->attach(segment));
  return segments_.emplace(key, std::move(attached)).first->second;
}

std::size_t ShmClientStorage::attached_count() const {
  sync::SharedMutexLock lock(mutex_);
  return segments_.size();
}

ShmClientSetBuilder ShmClientSetBuilder::with_default_client_set() {
  return std::move(ShmClientSetBuilder().with_client(std::make_shared<PosixShmClient>()));
}

ShmClientSetBuilder&& ShmClientSetBuilder::with_client(std::shared_ptr<const ShmClient> client) && {
  const auto id = client->id();
  clients_.insert_or_assign(id, std::move(client));
  return std::move(*this);
}

std::shared_ptr<ShmClientStorage> ShmClientSetBuilder::build() && {
  return std::make_shared<ShmClientStorage>(std::move(clients_));
}

ShmGlobal<std::shared_ptr<ShmClientStorage>>& global_client_storage() {
  // Never destroyed: the exit sequence finalises its value after static destruction began.
  static auto* global = new ShmGlobal<std::shared_ptr<ShmClientStorage>>(
      "GLOBAL_CLIENT_STORAGE", [](std::optional<std::shared_ptr<ShmClientStorage>>& slot) -> QResult<void> {
        slot.emplace(ShmClientSetBuilder::with_default_client_set().build());
        return {};
      });
  return *global;
}

}  // namespace qurel::shm
