// CowCell: an immutable value, replaced whole by writers and read on a hot path without a lock
// and without a reference count per read. The universal transport keeps its link table in one:
// every message reads it, links come and go rarely.
// A reader announces itself in a counter, then loads the current pointer; a writer publishes
// the next value, keeps the one it replaced among the retired, and frees the retired only when
// it sees no reader in flight (a reader that announced itself before the publish may still hold
// one of them). The last reader to leave frees what a writer had to keep, if it can take the
// writers' lock at once; otherwise the next reader to leave or the next writer does (at the
// latest, the cell's end). So a replaced value outlives every read that may hold it.
// A reader that announces itself after a publish sees the published value: a change is seen by
// the next read.
// Thread safety: every member may be called from any thread. Writers are serialised by the
// cell's lock; an edit runs under it and must not call load or update of the same cell.
#pragma once

#include <qurel/result/assert.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qurel::transport {

template <class T>
class CowCell {
 public:
  // A read of the cell: the value as it was when the read began, alive while the Reader lives.
  // Hold it briefly (the values replaced meanwhile are kept until it ends).
  class Reader {
   public:
    explicit Reader(const CowCell& cell) noexcept : cell_(cell), value_(cell.enter()) {}
    ~Reader() { cell_.leave(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    const CowCell& cell_;
    const T* const value_;
  };

  explicit CowCell(std::shared_ptr<const T> initial) : owner_(std::move(initial)), current_(owner_.get()) {
    QUREL_ASSERT(owner_ != nullptr, "a cell always holds a value");
  }
  ~CowCell() { QUREL_ASSERT(readers_.load() == 0, "no read of a cell outlives it"); }
  CowCell(const CowCell&) = delete;
  CowCell& operator=(const CowCell&) = delete;

  // The hot path: no lock, no reference count.
  Reader read() const noexcept { return Reader(*this); }

  // The current value as a shared reference, for a reader that keeps it (takes the lock).
  std::shared_ptr<const T> load() const {
    sync::MutexLock lock(mutex_);
    return owner_;
  }

  // Under the writers' lock, `edit(current)` (current: a const std::shared_ptr<const T>&) gives
  // the next value, or null to keep the current one. Returns the value replaced, or null.
  template <class Edit>
  std::shared_ptr<const T> update(Edit&& edit) {
    std::vector<std::shared_ptr<const T>> freed;  // destroyed after the lock is given back
    std::shared_ptr<const T> replaced;
    {
      sync::MutexLock lock(mutex_);
      std::shared_ptr<const T> next = std::forward<Edit>(edit)(std::as_const(owner_));
      if (!next) return nullptr;
      replaced = std::exchange(owner_, std::move(next));
      retired_.push_back(replaced);
      current_.store(owner_.get());
      // Flagged before the readers are counted: a reader that leaves after the count below
      // sees the flag and frees what is kept here.
      retired_pending_.store(true);
      take_retired_locked(freed);
    }
    return replaced;
  }

 private:
  const T* enter() const noexcept {
    // The count first: a writer that no longer sees it has published before this load.
    readers_.fetch_add(1);
    return current_.load();
  }

  void leave() const noexcept {
    if (readers_.fetch_sub(1) != 1 || !retired_pending_.load()) return;
    std::vector<std::shared_ptr<const T>> freed;
    // Held: by a writer, which frees them itself when it can, or by load(); else the next
    // reader to leave or the next writer frees them.
    if (!mutex_.try_lock()) return;
    {
      sync::MutexLock lock(mutex_, std::adopt_lock);
      take_retired_locked(freed);
    }
  }

  // The retired values, when no reader is in flight (none can still hold one of them).
  void take_retired_locked(std::vector<std::shared_ptr<const T>>& out) const QUREL_REQUIRES(mutex_) {
    if (readers_.load() != 0) return;
    out.swap(retired_);
    retired_pending_.store(false);
  }

  mutable sync::RawMutex mutex_;
  std::shared_ptr<const T> owner_ QUREL_GUARDED_BY(mutex_);
  mutable std::vector<std::shared_ptr<const T>> retired_ QUREL_GUARDED_BY(mutex_);
  // Every access below is sequentially consistent: the proof that a retired value has no
  // reader left pairs each reader's count-then-load with the writer's publish-then-count.
  std::atomic<const T*> current_;
  mutable std::atomic<std::uint32_t> readers_{0};
  mutable std::atomic<bool> retired_pending_{false};
};

}  // namespace qurel::transport
