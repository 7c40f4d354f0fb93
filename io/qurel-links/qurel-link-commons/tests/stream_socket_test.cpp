// The reads of a stream socket as a transfer drives them: after a read that emptied the socket
// the next one waits without trying first, and the wait still finds what came in between; and
// a wait is a turn given back to the worker, so the loop that waited is not made to yield for
// the unit of work that follows (turn_budget.hpp).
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
#include <string>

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

// Reads as transfers make them: attempts, and a wait whenever an attempt would block.
asio::awaitable<std::string> read_some(StreamSocket& socket) {
  std::array<std::uint8_t, 16> buffer{};
  for (;;) {
    const StreamAttempt a = socket.try_read(buffer);
    if (!a.ec) co_return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(a.n));
    if (a.ec != asio::error::would_block) co_return "error: " + a.ec.message();
    if (const auto ec = co_await socket.wait(a.ready_for)) co_return "wait error: " + ec.message();
  }
}

TEST(StreamSocket, AReadAfterOneThatEmptiedTheSocketGetsWhatCameBeforeIt) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
  const int peer = fds[1];
  StreamSocket socket(fds[0]);
  asio::io_context worker(1);
  std::string first;
  std::string second;
  asio::co_spawn(
      worker,
      [&]() -> asio::awaitable<void> {
        EXPECT_EQ(::write(peer, "a", 1), 1);
        first = co_await read_some(socket);  // took less than its buffer: the socket is empty
        // These come before the next read, whose wait must report them (nothing else will).
        EXPECT_EQ(::write(peer, "bc", 2), 2);
        second = co_await read_some(socket);
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  // Bounded: a wait that missed the bytes would never end.
  worker.run_for(std::chrono::seconds(30));
  EXPECT_EQ(first, "a");
  EXPECT_EQ(second, "bc");
  ::close(peer);
}

}  // namespace
}  // namespace qurel::links
