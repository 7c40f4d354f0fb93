// ExitSequence: the list of shared-memory globals to finalise, most recently registered
// first. The process-wide one is run by a single std::atexit hook, registered when the first
// global enlists; tests make sequences of their own and run() them.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/sync/raw_mutex.hpp>

#include <mutex>
#include <vector>

namespace qurel::shm {

namespace detail {
class GlobalBase;
}

class ExitSequence {
 public:
  ExitSequence() = default;
  ExitSequence(const ExitSequence&) = delete;
  ExitSequence& operator=(const ExitSequence&) = delete;

  // The sequence the process runs at normal exit. Never destroyed.
  static ExitSequence& process();

  // Finalises every enlisted global, most recent first; repeats while finalisers enlisted
  // more; then closes the sequence, so that later first uses are refused. Runs once.
  void run();
  bool closed() const;

 private:
  friend class detail::GlobalBase;
  explicit ExitSequence(bool process_wide) : process_wide_(process_wide) {}

  // Puts `global` at the head of the list. False when the sequence is closed.
  bool enlist(detail::GlobalBase& global);
  // A global destroyed before the sequence ran (only tests destroy globals).
  void withdraw(detail::GlobalBase& global);

  // Constant after construction.
  const bool process_wide_ = false;
  mutable sync::RawMutex mutex_;
  std::vector<detail::GlobalBase*> enlisted_ QUREL_GUARDED_BY(mutex_);  // the most recent last
  bool closed_ QUREL_GUARDED_BY(mutex_) = false;
  bool hook_registered_ QUREL_GUARDED_BY(mutex_) = false;
};

}  // namespace qurel::shm
