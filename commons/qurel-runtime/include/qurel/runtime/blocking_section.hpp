// blocking_section(f): runs the synchronous, blocking `f` from any thread without starving
// the runtime. On a worker thread of a pool, a stand-in thread runs that worker's work while
// `f` blocks, so a task that `f` waits for can still run on the same pool (even a one-thread
// pool), and so can the other tasks placed on that worker. Once `f` returns the worker goes on
// at once: the stand-in leaves after the handler it may be running, which may itself wait for
// something the caller still holds. Elsewhere it simply runs `f`.
// It stops the process, without running `f`, on a thread that drives a current-thread
// runtime (marked by CurrentThreadScope: blocking it would block the only thread that could
// finish the awaited work). After the pools were shut down at process exit it throws
// PoolsShutDown without running `f`: no pool is left to run what `f` would wait for, and a
// task still running then (one under way when the process began to exit) fails instead of
// stopping an exit that was going well.
// block_in_place, TaskHandle::wait and the blocking terminations are blocking sections.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qurel::runtime {

// The texts of the stop and of the refusal.
inline constexpr std::string_view kBlockOnCurrentThreadMessage =
    "block_in_place cannot be called on a current-thread runtime: it would block the only thread that drives it";
inline constexpr std::string_view kBlockAfterExitMessage =
    "block_in_place cannot be called after the runtime pools were shut down at process exit";

// True once the pools were shut down by their exit hook (the process is exiting): from then on
// a blocking section throws PoolsShutDown, so code that runs at exit checks this first.
bool pools_shut_down();

// The refusal of a blocking section after the pools were shut down at process exit.
class PoolsShutDown : public std::runtime_error {
 public:
  PoolsShutDown() : std::runtime_error(std::string(kBlockAfterExitMessage)) {}
};

// Marks the calling thread, while it lives, as the driver of a current-thread runtime (an
// io_context run by this thread alone). Scopes nest.
class CurrentThreadScope {
 public:
  CurrentThreadScope();
  ~CurrentThreadScope();
  CurrentThreadScope(const CurrentThreadScope&) = delete;
  CurrentThreadScope& operator=(const CurrentThreadScope&) = delete;

 private:
  bool previous_;
};

namespace detail {

class BlockingSection {
 public:
  BlockingSection();
  ~BlockingSection();
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  struct StandIn;
  std::unique_ptr<StandIn> stand_in_;
};

}  // namespace detail

template <class F>
decltype(auto) blocking_section(F&& f) {
  detail::BlockingSection section;
  return std::forward<F>(f)();
}

}  // namespace qurel::runtime
