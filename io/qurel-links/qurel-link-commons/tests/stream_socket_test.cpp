// A wait for a socket is a turn given back to the worker: the loop that waited is not made to
// yield for the unit of work that follows (turn_budget.hpp).
#include <qurel/links/stream_socket.hpp>
#include <qurel/runtime/turn_budget.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>

namespace qurel::links {
namespace {

using runtime::TurnBudget;

TEST(DescriptorWaits, AReadWaitCountsAsTheLoopsTurnGivenBack) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
  asio::io_context worker(1);
  DescriptorWaits waits(fds[0]);
  bool waited_ok = false;
  bool exhausted_after_wait = true;
  bool exhausted_next = false;
  asio::co_spawn(
      worker,
      [&]() -> asio::awaitable<void> {
        TurnBudget budget;
        const auto past = std::chrono::steady_clock::now() + 2 * TurnBudget::kSlice;
        while (std::chrono::steady_clock::now() < past) {
        }
        // The byte comes from a handler that runs only once this task waits.
        asio::post(worker, [&] {
          const char byte = 'x';
          EXPECT_EQ(::write(fds[1], &byte, 1), 1);
        });
        waited_ok = !(co_await waits.wait(asio::socket_base::wait_read));
        exhausted_after_wait = budget.exhausted();
        exhausted_next = budget.exhausted();
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  worker.run();
  waits.close();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(waited_ok);
  EXPECT_FALSE(exhausted_after_wait);
  EXPECT_TRUE(exhausted_next);
}

}  // namespace
}  // namespace qurel::links
