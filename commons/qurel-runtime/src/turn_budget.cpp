#include <qurel/runtime/turn_budget.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qurel::runtime {

namespace {
// Waits noted on this thread; a worker's tasks all run on its one thread.
thread_local std::uint64_t t_waits = 0;
}  // namespace

void TurnBudget::note_wait() noexcept { ++t_waits; }

std::uint64_t TurnBudget::waits_on_this_thread() noexcept { return t_waits; }

bool TurnBudget::exhausted() {
  if (t_waits != seen_waits_) {
    seen_waits_ = t_waits;
    return false;
  }
  return Clock::now() >= turn_end_;
}

asio::awaitable<void> TurnBudget::yield() {
  // Posted through the task's own executor (its strand on the worker), so the continuation
  // queues behind what is ready there; twice, so that what the reactor finds on the first
  // pass (it queues it behind the first post) runs before the second (turn_budget.hpp).
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_await asio::post(ex, asio::use_awaitable);
  turn_end_ = Clock::now() + kSlice;
  seen_waits_ = t_waits;
}

}  // namespace qurel::runtime
