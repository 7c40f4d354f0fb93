// Signal: a one-shot flag with waiters. trigger() sets it for good and wakes every waiter; a
// wait on a triggered signal returns at once. Copies share one flag (a handle, like
// shared_ptr). Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/asio/asio.hpp>

#include <memory>

namespace qurel::sync {

class Signal {
 public:
  Signal();  // untriggered

  void trigger() const;
  bool is_triggered() const;

  // Blocks the calling thread until triggered.
  void wait() const;
  // Suspends the coroutine until triggered. Cancellation: throws operation_aborted.
  asio::awaitable<void> wait_async() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qurel::sync
