#include <qurel/runtime/runtime.hpp>
#include <qurel/task/cancellation_token.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

namespace {

using qurel::runtime::QRuntime;
using qurel::task::CancellationToken;

TEST(CancellationToken, CancellingAChildLeavesItsParentAndSiblingsUntouched) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto sibling = parent.child_token();
  auto grandchild = child.child_token();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
}

TEST(CancellationToken, CancellingTheParentReachesEveryDescendantAndLaterChildren) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto copy = parent;
  copy.cancel();
  EXPECT_TRUE(parent.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child_token().is_cancelled());
}

TEST(CancellationToken, DroppingATokenCancelsNothing) {
  std::optional<CancellationToken> parent(std::in_place);
  auto child = parent->child_token();
  std::optional<CancellationToken> dropped_child(parent->child_token());
  dropped_child.reset();
  parent.reset();
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();  // a child whose parent is gone still works
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, AwaitingCancellationCompletesWhenAnotherThreadCancels) {
  CancellationToken token;
  auto child = token.child_token();
  std::thread canceller([token] { token.cancel(); });
  qurel::runtime::block_in_place(QRuntime::Net, child.cancelled());
  canceller.join();
  EXPECT_TRUE(child.is_cancelled());
}

// Races `wait` against a 1 ms timer on its own context: nothing when the wait threw, else
// whether the timer won and what the wait answered.
template <class T>
std::optional<std::pair<bool, T>> race_timer(qurel::asio::awaitable<T> wait) {
  namespace asio = qurel::asio;
  asio::io_context io;
  std::optional<std::pair<bool, T>> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    auto [order, failure, answer, timer_ec] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(wait), asio::deferred),
                                                          timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    if (!failure) out.emplace(order[0] == 1, answer);
  }, [](std::exception_ptr) {});
  io.run();
  return out;
}

// A write loop races the close of its link at every wake-up: the losing wait answers false
// instead of throwing; cancelled() keeps throwing for the callers that rely on it.
TEST(CancellationToken, AWaitCancelledWhileParkedAnswersFalseWithoutThrowing) {
  CancellationToken token;
  const auto quiet = race_timer(token.wait_cancelled());
  ASSERT_TRUE(quiet.has_value()) << "the cancelled wait threw";
  EXPECT_TRUE(quiet->first);
  EXPECT_FALSE(quiet->second);
  const auto loud = race_timer([](CancellationToken t) -> qurel::asio::awaitable<bool> {
    co_await t.cancelled();
    co_return true;
  }(token));
  EXPECT_FALSE(loud.has_value());
  token.cancel();
  const auto cancelled = race_timer(token.wait_cancelled());
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->first);
  EXPECT_TRUE(cancelled->second);
}

}  // namespace
