#include <velko/rt/fair_select.hpp>

#include <qurel/sync/recv_until.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>

#include <time.h>
#include <random>

namespace velko::rt {

namespace detail::fair_select {

// Ends next() with operation_aborted when its caller was cancelled. The waits end quietly when
// cancelled, so this is where an abort shows.
asio::awaitable<void> throw_if_aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Runs the waits of `branches` at once until one completes, then cancels the others and lets
// them end. Rethrows a failure other than a cancellation.
asio::awaitable<void> wait_for_any(std::vector<SelectBranch*>& branches) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, branches.front()->wait(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (SelectBranch* branch : branches) ops.push_back(asio::co_spawn(executor, branch->wait(), asio::deferred));
  auto [order, failures] = co_await asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;  // the next pass looks at every branch, whoever ended first
  for (const auto& failure : failures) {
    if (failure && !qurel::sync::detail::aborted(failure)) std::rethrow_exception(failure);
  }
}

}  // namespace detail::fair_select

IntervalBranch::IntervalBranch(asio::any_io_executor executor, Clock::duration period, qurel::sync::MissedTick policy)
    : start_(Clock::now()), period_(period), policy_(policy), next_(start_), timer_(std::move(executor)) {
  QUREL_ASSERT(period >= Clock::duration::zero(), "an interval's period is not negative");
}

asio::awaitable<void> IntervalBranch::wait() {
  timer_.expires_at(next_);
  // A cancelled wait ends quietly.
  auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!ec) fired_ = true;
}

// The steady clock's own time base (CLOCK_MONOTONIC), read coarsely.
IntervalBranch::Clock::time_point IntervalBranch::coarse_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                       std::chrono::nanoseconds(now.tv_nsec)));
}

IntervalBranch::Clock::time_point IntervalBranch::take() {
  fired_ = false;
  const Clock::time_point fired = next_;
  next_ = period_ == Clock::duration::zero() ? fired
                                             : qurel::sync::next_deadline(start_, period_, fired, Clock::now(), policy_);
  return fired;
}

FairSelect::FairSelect(std::initializer_list<std::reference_wrapper<SelectBranch>> branches, Order order,
                       std::optional<std::uint64_t> seed)
    : branches_(branches), order_(order), rng_(seed ? *seed : (std::uint64_t{std::random_device{}()} << 32) ^
                                                                  std::random_device{}()) {
  QUREL_ASSERT(!branches_.empty() && branches_.size() <= 0xFFFF'FFFF, "a fair select has 1 to 2^32 - 1 branches");
}

// splitmix64: cheap, and good enough to spread the starting branch evenly.
std::uint64_t FairSelect::draw() {
  std::uint64_t z = (rng_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::optional<std::size_t> FairSelect::check_pass() {
  ++passes_;
  const std::size_t count = branches_.size();
  // A draw scaled into [0, count) by a multiply, not a division: a pass is only a few checks.
  std::size_t index = order_ == Order::random ? static_cast<std::size_t>(((draw() >> 32) * count) >> 32) : 0;
  for (std::size_t k = 0; k < count; ++k) {
    SelectBranch& branch = branches_[index];
    if (branch.active() && branch.ready()) return index;
    if (++index == count) index = 0;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::size_t>> FairSelect::next() {
  std::vector<SelectBranch*> waiting;
  for (;;) {
    if (auto index = check_pass()) co_return index;
    waiting.clear();
    for (SelectBranch& branch : branches_) {
      if (branch.active()) waiting.push_back(&branch);
    }
    if (waiting.empty()) co_return std::nullopt;
    co_await detail::fair_select::throw_if_aborted();
    co_await detail::fair_select::wait_for_any(waiting);
    co_await detail::fair_select::throw_if_aborted();
  }
}

}  // namespace velko::rt
