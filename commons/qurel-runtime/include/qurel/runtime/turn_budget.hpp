// TurnBudget: how long a loop may hold its worker in one turn. A task stays on one worker for
// life (runtime.hpp), and a loop whose next step is always ready (a socket that always has
// data, a queue that is never empty) never gives that worker back on its own: the other tasks
// placed there (other links' receive and send paths, their lease and keep-alive timers) would
// wait for as long as it has work. Such a loop asks exhausted() after each unit of work (a
// batch, a read, a burst of datagrams); once the turn's slice is used up it awaits yield(),
// which posts its continuation to the back of its worker's queue: every task ready on that
// worker, and every completion the worker's reactor then finds, runs before the loop goes on.
//
// The budget is a time slice rather than a count of batches or bytes: a count that suits
// small batches lets a loop of large ones (or of batches that each deliver a thousand
// messages) hold the worker many times longer, and time is what the waiting tasks feel. A
// task that becomes ready on a flooded worker waits about two slices (the reactor finds its
// completion after one, it runs after the next), so the slice sets what a flood adds to a
// round trip: 100 us keeps an 8 B round trip beside a flood within about 3 times the idle
// one (500 us made it 10 times), while a yield costs a post and one pass through the worker's
// queue (a few microseconds), so the flooding loop keeps about all of its rate (measured by
// bench/transport_e2e_bench.cpp's fairness rows). Asking costs one read of the monotonic
// clock. A turn counts from the budget's creation, its last yield, or the end of a wait that
// the loop reports with resumed(): a loop that waited for its next unit of work left its
// worker to the others as a yield would have, and without the report it would yield right
// after the first unit of what just arrived (between the first and the last batch of a
// fragmented message, say), delaying the rest by a pass through the worker's queue.
// Thread safety: one budget per loop, used by that loop's task only.
#pragma once

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace qurel::runtime {

class TurnBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kSlice{100};
  // An await at least this long was a wait: no read of bytes already there takes as long,
  // unless its thread was preempted, and then the worker's other tasks could not run either.
  static constexpr std::chrono::microseconds kWaited{25};

  TurnBudget() : TurnBudget(Clock::now()) {}
  explicit TurnBudget(Clock::time_point now) : turn_end_(now + kSlice) {}

  // True once this turn's slice is used up: the loop then awaits yield().
  bool exhausted() const { return exhausted(Clock::now()); }
  bool exhausted(Clock::time_point now) const { return now >= turn_end_; }

  // After an await that began at `awaited_since` (a read that may have waited for its
  // bytes): when it lasted kWaited or more, a new turn starts now.
  void resumed(Clock::time_point awaited_since) { resumed(awaited_since, Clock::now()); }
  void resumed(Clock::time_point awaited_since, Clock::time_point now) {
    if (now - awaited_since >= kWaited) turn_end_ = now + kSlice;
  }

  // Lets every other task ready on the calling task's worker run, then starts a new turn.
  // Cancellation: none; the continuation always runs.
  asio::awaitable<void> yield();

 private:
  Clock::time_point turn_end_;
};

}  // namespace qurel::runtime
