// Cleanup: the registry of the segment ids this process holds (either width, widened to 64
// bits), and CLEANUP, its process-wide global. Destroying a Cleanup is the exit-time
// finalisation: each id still recorded gets ensure_not_persistent(), which removes segments
// nobody holds any more (a segment this process still holds keeps its own lock and stays).
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/shm/shm_global.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace qurel::shm {

class Cleanup {
 public:
  Cleanup() = default;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  // Takes the whole set, then checks each id without the mutex held.
  ~Cleanup();

  void register_id(std::uint64_t id);
  // No effect when `id` is absent.
  void unregister_id(std::uint64_t id);
  bool contains(std::uint64_t id) const;
  std::size_t size() const;

 private:
  mutable sync::RawMutex mutex_;
  std::unordered_set<std::uint64_t> ids_ QUREL_GUARDED_BY(mutex_);
};

// CLEANUP: created by the first segment creation or opening.
ShmGlobal<Cleanup>& cleanup_global();

// Records `id` in CLEANUP, creating it when absent. Errors: CLEANUP finalised or refused
// (the process is past its exit sequence).
QResult<void> register_cleanup(std::uint64_t id);
// Removes `id` when CLEANUP is live; otherwise does nothing (never creates it).
void unregister_cleanup(std::uint64_t id);

}  // namespace qurel::shm
