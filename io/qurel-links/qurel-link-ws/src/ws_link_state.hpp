// The shared state of one WebSocket link: the Beast stream and everything only the link's
// strand touches. Held by the link and by every operation and background close in flight.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/links/ws/link_unicast_ws.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qurel::links {

// A lock for coroutines that all run on one strand: the one slot of a channel is the lock,
// and waiters are served in the order they came.
class StrandLock {
 public:
  explicit StrandLock(const asio::any_io_executor& strand) : slot_(strand, 1) {}

  // Completes once the lock is held. Error: the wait was cancelled (the lock is not held).
  asio::awaitable<boost::system::error_code> lock() {
    auto [ec] = co_await slot_.async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  // Unlocks on destruction; only after a successful lock().
  class Guard {
   public:
    explicit Guard(StrandLock& lock) : lock_(lock) {}
    ~Guard() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    StrandLock& lock_;
  };

 private:
  asio::experimental::channel<void(boost::system::error_code)> slot_;
};

namespace detail {

struct WsLinkState {
  WsLinkState(WsStream stream, boost::beast::role_type role, std::string link_text);

  // Records the first Ping or Pong seen by the read in progress. Runs inside Beast's read,
  // on the strand.
  void on_control(boost::beast::websocket::frame_type kind);

  // The link's strand, made by the first call: on the io_context of `first` when that is the
  // calling thread's pool worker (the first reader's, as a rule, so that its reads need no
  // other thread), else on the stream's.
  // Every other member but the wire and close_started is touched on it only, the locks made
  // with it.
  const asio::strand<asio::any_io_executor>& strand_for(const asio::any_io_executor& first);

  WsStream ws;
  // "{src} => {dst}".
  const std::string text;

  // Held by close and the release.
  std::optional<StrandLock> send_lock;
  // Set under send_lock by close or the release; later writes fail. Read by any writer.
  std::atomic<bool> close_started = false;

  // The link's frames go out from the writer's thread, on the connection's wire (ws_socket.hpp).
  const std::shared_ptr<WsWire> wire;
  // A client masks its frames.
  const bool masks;
  // Only the writer holding the wire: a client's masked frame, a piece at a time.
  std::vector<std::uint8_t> masked;

  // Held by a read for its whole length: pieces of one message go out in order.
  std::optional<StrandLock> receive_lock;
  // Under receive_lock: the last message received; bytes [start, end) are not handed out yet.
  boost::beast::flat_buffer message;
  std::size_t start = 0;
  std::size_t end = 0;
  // The first control frame of the read in progress.
  std::optional<boost::beast::websocket::frame_type> control;
  // The outcome of a read that is reported after its control frame, by the next read.
  std::optional<QError> pending;

 private:
  std::once_flag strand_made_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
};

}  // namespace detail

}  // namespace qurel::links
