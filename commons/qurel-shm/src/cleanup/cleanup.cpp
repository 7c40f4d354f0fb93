#include <qurel/shm/cleanup.hpp>
#include <qurel/shm/segment_impl.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <utility>

namespace qurel::shm {

Cleanup::~Cleanup() {
  std::unordered_set<std::uint64_t> taken;
  {
    sync::MutexLock lock(mutex_);
    taken = std::exchange(ids_, {});
  }
  for (const auto id : taken) {
    ensure_not_persistent(id);
  }
}

void Cleanup::register_id(std::uint64_t id) {
  sync::MutexLock lock(mutex_);
  ids_.insert(id);
}

void Cleanup::unregister_id(std::uint64_t id) {
  sync::MutexLock lock(mutex_);
  ids_.erase(id);
}

bool Cleanup::contains(std::uint64_t id) const {
  sync::MutexLock lock(mutex_);
  return ids_.contains(id);
}

std::size_t Cleanup::size() const {
  sync::MutexLock lock(mutex_);
  return ids_.size();
}

ShmGlobal<Cleanup>& cleanup_global() {
  // Never destroyed: the exit sequence finalises its value after static destruction began.
  static auto* global = new ShmGlobal<Cleanup>("CLEANUP", ShmGlobal<Cleanup>::emplacing());
  return *global;
}

QResult<void> register_cleanup(std::uint64_t id) {
  auto cleanup = QTRY(cleanup_global().use());
  cleanup->register_id(id);
  return {};
}

void unregister_cleanup(std::uint64_t id) {
  // After the exit sequence finalised the registry there is nothing to update: skip quietly.
  if (auto cleanup = cleanup_global().use_if_live()) {
    (*cleanup)->unregister_id(id);
  }
}

}  // namespace qurel::shm
