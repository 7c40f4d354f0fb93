#include <qurel/asio/asio.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

namespace {

using namespace std::chrono_literals;
namespace asio = qurel::asio;

asio::awaitable<int> wait_then_answer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return 42;
}

TEST(CompiledAsio, RunsACoroutineToCompletion) {
  asio::io_context io;
  int answer = 0;
  std::exception_ptr failure;
  asio::co_spawn(io, wait_then_answer(), [&](std::exception_ptr e, int value) {
    failure = e;
    answer = value;
  });
  io.run();
  EXPECT_EQ(failure, nullptr);
  EXPECT_EQ(answer, 42);
}

}  // namespace
