#include <qurel/runtime/turn_budget.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qurel::runtime {

asio::awaitable<void> TurnBudget::yield() {
  // Posted through the task's own executor (its strand on the worker), so the continuation
  // queues behind what is ready there.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  turn_end_ = Clock::now() + kSlice;
}

}  // namespace qurel::runtime
