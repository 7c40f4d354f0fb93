#include <qurel/sync/interval.hpp>
#include <qurel/sync/recv_until.hpp>
#include <qurel/sync/tick_or_item.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

namespace qurel::sync::detail {

bool aborted(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> race_both(asio::awaitable<void> first, asio::awaitable<void> second) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, first_failure, second_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(first), asio::deferred),
                                                       asio::co_spawn(executor, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;  // the callers look at what each side produced, not at who ended first
  if (first_failure && !aborted(first_failure)) std::rethrow_exception(first_failure);
  if (second_failure && !aborted(second_failure)) std::rethrow_exception(second_failure);
  if (first_failure && second_failure) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> tick_into(Interval& interval, std::optional<Interval::Clock::time_point>& out) {
  out.emplace(co_await interval.tick());
}

}  // namespace qurel::sync::detail
