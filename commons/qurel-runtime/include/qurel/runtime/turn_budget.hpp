// TurnBudget: how long a loop may hold its worker in one turn. A task stays on one worker for
// life (runtime.hpp), and a loop whose next step is always ready (a socket that always has
// data, a queue that is never empty) never gives that worker back on its own: the other tasks
// placed there (other links' receive and send paths, their lease and keep-alive timers) would
// wait for as long as it has work. Such a loop asks exhausted() after each unit of work (a
// batch, a read, a burst of datagrams; a batch of many messages every few messages, since a
// router that routes each one on can spend a millisecond on one batch); once the turn's slice
// is used up it awaits yield(),
// which passes twice through its worker's queue before the loop goes on. The worker's reactor
// (which finds the sockets and timers that became ready) runs once per pass through that
// queue and puts what it finds at the back: one pass would let the reactor look, but queue
// what it found behind the loop's next turn, so a task made ready during a turn would wait
// for that turn too. The second pass lets it run first: a task that becomes ready on a
// flooded worker waits about what is left of the current slice.
//
// The budget is a time slice rather than a count of batches or bytes: a count that suits
// small batches lets a loop of large ones (or of batches that each deliver a thousand
// messages) hold the worker many times longer, and time is what the waiting tasks feel. The
// slice sets what a flood adds to a round trip beside it, and what the round trips, served
// sooner, take from the flood: with one receive worker on the flooded node
// (bench/transport_e2e_bench.cpp's fairness rows), 65 us slices made an 8 B round trip take
// 2.7 times the idle one while the flood kept 0.81 of its rate alone (medians of ten runs on a
// noisy machine, which ranged over 2.3 to 3.1 and 0.68 to 0.94); 50 us slices, 2.3 times, but
// the flood kept 0.79 (fourteen runs, under 0.8 in eight). (With a single pass per yield,
// 50 us slices made it 2.7 to 3.5 times, 100 us 3.5 to 5 times, 500 us 10 times.) A yield
// costs two posts and two passes through the worker's queue (a few microseconds), so a flood
// alone keeps about all of its rate, and the transport's throughput did not move.
// Asking costs one read of the monotonic clock. A turn counts from the budget's creation or
// its last yield, waits included: after a long wait the loop yields after its second unit of
// work, not the first (see below; after the last batch of a two-batch message, say), which
// costs the two posts when nothing else is ready on its worker.
// Starting a turn anew after each wait would give a flooding loop, whose socket drains and
// fills again all the time, a whole slice after every wait: what the flood added to a round
// trip beside it grew by half. (Nor can a loop tell a wait by how long its await took: a read
// of bytes already there can take longer than any bound, 48 KiB on a busy machine.)
// A wait is a turn given back, though: a task that waited for a socket was resumed through its
// worker's queue, behind what its reactor had found ready. So the unit of work that follows a
// wait is not made to yield as well (the code that waits calls note_wait()): without that, a
// round trip's reader, which waits for every message and so finds its turn over each time,
// paid the two posts of a yield on every message, several microseconds of each round trip on
// a machine slow to wake threads. The turn still counts from its start: the next unit, if
// it came without a wait, yields once the slice is used up, so a flood whose socket drains
// now and then keeps the worker at most one unit longer per wait. Against the same build
// without it (bench/transport_e2e_bench.cpp, medians of four runs on a machine slow to wake
// threads): an 8 B round trip through two managers took 43.8 us against 48.5, a 64 KiB one
// 70.1 against 85.8; beside a flood on one receive worker (five runs each) it took 137 us
// either way, and the flood kept 0.88 of its rate alone against 0.80 (ranges 0.85 to 0.90 and
// 0.63 to 0.84).
// Thread safety: one budget per loop, used by that loop's task only.
#pragma once

#include <qurel/asio/fwd.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace qurel::runtime {

class TurnBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kSlice{65};

  TurnBudget() : turn_end_(Clock::now() + kSlice), seen_waits_(waits_on_this_thread()) {}

  // True once this turn's slice is used up: the loop then awaits yield(). False for the first
  // unit after a task of this worker waited (note_wait()), which had to be this loop's own
  // wait or one made while it was suspended.
  bool exhausted();

  // Lets every other task ready on the calling task's worker run, and every task its reactor
  // finds ready meanwhile, then starts a new turn.
  // Cancellation: none; the continuation always runs.
  asio::awaitable<void> yield();

  // Records that the calling task was resumed after waiting for readiness (a socket): called
  // on the task's worker, after its wait.
  static void note_wait() noexcept;

 private:
  static std::uint64_t waits_on_this_thread() noexcept;

  Clock::time_point turn_end_;
  std::uint64_t seen_waits_;
};

}  // namespace qurel::runtime
