// Test helpers for the UDP links: a plain UDP socket as the other end, bounded waits so a
// broken link fails its test instead of hanging it, and a context whose thread can be held busy.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/links/socket_addr.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qurel::links {

inline void PrintTo(const SocketAddr& addr, std::ostream* out) { *out << to_string(addr); }

}  // namespace qurel::links

namespace qurel::links::udp_test {

inline constexpr std::chrono::seconds kPatience{10};

// The value of `task`, or nothing when `limit` passed first (the task is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task, std::chrono::milliseconds limit = kPatience) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) {
    co_return std::move(std::get<0>(outcome));
  }
  co_return std::nullopt;
}

inline SocketAddr addr(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

inline std::vector<std::uint8_t> bytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// A plain blocking UDP socket used from the test's thread.
class Peer {
 public:
  explicit Peer(asio::io_context::executor_type executor, SocketAddr at = addr("127.0.0.1", 0))
      : socket_(executor, at.udp()) {}

  SocketAddr local() const { return SocketAddr::from(socket_.local_endpoint()); }
  void send_to(const std::vector<std::uint8_t>& data, const SocketAddr& to) {
    socket_.send_to(asio::buffer(data), to.udp());
  }
  // The next datagram and its sender, or nothing within `limit`.
  std::optional<std::pair<std::vector<std::uint8_t>, SocketAddr>> receive(
      std::chrono::milliseconds limit = kPatience) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> data(65536);
    asio::ip::udp::endpoint from;
    const std::size_t n = socket_.receive_from(asio::buffer(data), from);
    data.resize(n);
    return std::pair{std::move(data), SocketAddr::from(from)};
  }
  // True when no datagram is queued now.
  bool idle() {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 0;
  }
  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::ip::udp::socket socket_;
};

// An io_context run by one thread of its own, which block() holds busy until release(): for
// checking that a link's reads do not depend on the context that made its sockets. Declare a
// Releaser after whatever waits on that thread, so that it is let go before those are joined.
class BusyContext {
 public:
  BusyContext() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~BusyContext() { release(); }
  BusyContext(const BusyContext&) = delete;
  BusyContext& operator=(const BusyContext&) = delete;

  // Runs `task` on the context and returns its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::promise<T> result;
    asio::co_spawn(
        context_,
        [&result, task = std::move(task)]() mutable -> asio::awaitable<void> { result.set_value(co_await std::move(task)); },
        asio::detached);
    return result.get_future().get();
  }
  // Returns once the thread is held busy.
  void block() {
    std::promise<void> entered;
    asio::post(context_, [&entered, released = released_] {
      entered.set_value();
      released.wait();
    });
    entered.get_future().wait();
  }
  // Lets the thread go and joins it; once.
  void release() {
    if (!thread_.joinable()) return;
    release_.set_value();
    work_.reset();
    thread_.join();
  }

  struct Releaser {
    BusyContext& busy;
    ~Releaser() { busy.release(); }
  };

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
};

}  // namespace qurel::links::udp_test
