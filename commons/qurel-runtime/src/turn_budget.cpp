#include <qurel/runtime/turn_budget.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qurel::runtime {

asio::awaitable<void> TurnBudget::yield() {
  // Posted through the task's own executor (its strand on the worker), so the continuation
  // queues behind what is ready there; twice, so that what the reactor finds on the first
  // pass (it queues it behind the first post) runs before the second (turn_budget.hpp).
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_await asio::post(ex, asio::use_awaitable);
  turn_end_ = Clock::now() + kSlice;
}

}  // namespace qurel::runtime
