// SessionDeadlines: the timeouts of a session's pending gets and liveliness gets, one deadline
// queue served by one driver task of the session's task controller on "net" (started by the
// first deadline, ended when the queue runs dry or the session terminates its tasks). A
// deadline wakes the driver only when it becomes the earliest, so a get with the default
// timeout costs no thread wake-up. A deadline whose entry ended is skipped when due (the
// handler finds nothing, or a state with another deadline).
// Thread safety: add() may be called from any thread, also under the session's state lock (the
// queue's own mutex is taken after it, never the other way round); the driver calls the
// handlers with no lock held.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/task/deadline_driver.hpp>
#include <qurel/task/deadline_queue.hpp>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qurel {

class SessionInner;
class SessionState;

class SessionDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind : std::uint8_t { Query, LivelinessQuery };

  // What a deadline times out: a get or a liveliness get, by its id.
  struct Key {
    Kind kind;
    std::uint32_t id;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  using Deadline = task::DeadlineQueue<Key>::Entry;

  // `timeout` from now (never past the clock's range).
  static Clock::time_point deadline_after(std::chrono::milliseconds timeout) { return task::deadline_after(timeout); }

  // Queues `deadline` on the session `inner`, under its state's write lock (`state`).
  static void add(const std::shared_ptr<SessionInner>& inner, const SessionState& state, Deadline deadline);
  // The deadlines queued, those of ended entries included.
  std::size_t size() const;

 private:
  struct Queue {
    task::DeadlineQueue<Key> deadlines;
    task::DeadlineWake wake;
  };

  static asio::awaitable<void> serve(std::weak_ptr<SessionInner> weak, std::shared_ptr<SessionDeadlines> self);

  mutable sync::Mutex<Queue> queue_;
};

// The handlers the driver calls when a deadline is due (query.cpp, liveliness.cpp): each checks
// that the pending entry still has this deadline before acting.
void query_timeout(const std::shared_ptr<SessionInner>& inner, std::uint32_t id,
                   SessionDeadlines::Clock::time_point at);
void liveliness_query_timeout(const std::shared_ptr<SessionInner>& inner, std::uint32_t id,
                              SessionDeadlines::Clock::time_point at);

}  // namespace qurel
