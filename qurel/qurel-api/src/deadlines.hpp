// SessionDeadlines: the timeouts of a session's pending gets and liveliness gets, one queue
// served by one task of the session's task controller on "net" (started by the first deadline,
// ended when the queue runs dry or the session terminates its tasks). Registering a deadline
// wakes the task only when it becomes the earliest, so a get with the default timeout costs no
// thread wake-up. A deadline whose entry ended is skipped when due (the handler finds nothing,
// or a state with another deadline).
// Thread safety: add() may be called from any thread, also under the session's state lock (the
// queue's own mutex is taken after it, never the other way round); the task calls the
// handlers with no lock held.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/sync/mutex.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qurel {

class SessionInner;

class SessionDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind : std::uint8_t { Query };

  struct Deadline {
    Clock::time_point at;
    Kind kind;
    std::uint32_t id;
    friend auto operator<=>(const Deadline&, const Deadline&) = default;
  };

  // `timeout` from now (never past the clock's range).
  static Clock::time_point deadline_after(std::chrono::milliseconds timeout);

  // Queues `deadline` on the session `inner`.
  static void add(const std::shared_ptr<SessionInner>& inner, Deadline deadline);

 private:
  struct Queue {
    // A min-heap on the deadline.
    std::vector<Deadline> heap;
    bool running = false;
    // When the running task looks next; an earlier deadline moves its timer.
    Clock::time_point wakes_at;
    std::optional<asio::any_io_executor> executor;
    std::weak_ptr<asio::steady_timer> timer;
  };

  static asio::awaitable<void> serve(std::weak_ptr<SessionInner> weak, std::shared_ptr<SessionDeadlines> self);

  sync::Mutex<Queue> queue_;
};

// The handlers the task calls when a deadline is due (query.cpp, liveliness.cpp): each checks
// that the pending entry still has this deadline before acting.
void query_timeout(const std::shared_ptr<SessionInner>& inner, std::uint32_t id,
                   SessionDeadlines::Clock::time_point at);

}  // namespace qurel
