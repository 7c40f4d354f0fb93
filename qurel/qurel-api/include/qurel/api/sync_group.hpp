// SyncGroup: a gate that waits until every notifier taken from it has been dropped. Whatever
// must be waited for (a registered callback, say) holds a SyncGroupNotifier; wait() returns
// once none is left and closes the group for good, so no notifier can be taken afterwards.
// Copies of a SyncGroup share one group.
// Thread safety: every member may be called from any thread; notifier() never blocks, and a
// notifier may be dropped on any thread (it only counts down and wakes the waiters).
#pragma once

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace qurel {

class SyncGroupNotifier;

class SyncGroup {
 public:
  // A new, open group with no notifier out.
  SyncGroup();

  // Takes one notifier without waiting; nothing once the group is closed.
  std::optional<SyncGroupNotifier> notifier() const;

  // Completes once no notifier is out, and closes the group (in the same step, so no notifier
  // can be taken in between). On a closed group it completes at once. Cancellation: throws
  // operation_aborted; the group stays open.
  asio::awaitable<void> wait_async() const;

  // The blocking form of wait_async(), run on the "app" pool; from a thread that drives a
  // current-thread runtime or after the pools were shut down at exit, it stops the process.
  void wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One notifier taken from a SyncGroup; dropping it gives it back.
class SyncGroupNotifier {
 public:
  SyncGroupNotifier(SyncGroupNotifier&& other) noexcept = default;
  SyncGroupNotifier& operator=(SyncGroupNotifier&& other) noexcept;
  SyncGroupNotifier(const SyncGroupNotifier&) = delete;
  SyncGroupNotifier& operator=(const SyncGroupNotifier&) = delete;
  ~SyncGroupNotifier();

 private:
  friend class SyncGroup;
  explicit SyncGroupNotifier(std::shared_ptr<SyncGroup::State> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<SyncGroup::State> state_;
};

}  // namespace qurel
