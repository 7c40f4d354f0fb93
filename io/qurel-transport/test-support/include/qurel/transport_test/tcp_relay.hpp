// TcpRelay: a TCP relay on loopback between clients and one target, run by a thread of its
// own, for tests that must hold a connection's bytes. Each accepted client gets a connection of
// its own to the target, and the relay copies the bytes both ways. pause() holds a direction:
// once it returns, nothing more is read or written that way until resume(), so the kernel
// buffers behind it fill up and the writer at that end blocks, as behind a peer that stops
// reading. The end of a stream is passed on (a shutdown of the sending side) in order; a
// failed connection closes both of its sockets. It counts the bytes forwarded each way and,
// when asked, keeps the first bytes of each direction of each connection.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace qurel::transport_test {

struct TcpRelayOptions {
  // Bytes kept of each direction of each connection (0: none).
  std::size_t record = 0;
  // SO_RCVBUF and SO_SNDBUF of the relay's own sockets: a small value bounds what the relay's
  // side holds while paused (unset: the system's defaults, which grow with the traffic).
  std::optional<int> socket_buffer = std::nullopt;
};

// The socket address of a listener's locator address, "a.b.c.d:port" or "[v6]:port" (the
// text must be one: tests' own listeners).
links::SocketAddr socket_addr_of(std::string_view address);

class TcpRelay {
 public:
  enum class Direction : std::uint8_t { ToTarget = 0, ToClient = 1 };

  // Listens on the loopback address of `target`'s family, port chosen by the system, and
  // starts the relay's thread. Errors: the system error of the listening socket's set-up.
  static QResult<std::unique_ptr<TcpRelay>> create(links::SocketAddr target, TcpRelayOptions options = {});
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Where clients connect.
  links::SocketAddr address() const { return address_; }

  // Hold both directions, or one; in effect when the call returns.
  void pause();
  void pause(Direction direction);
  void resume();
  void resume(Direction direction);

  // Bytes written on towards that direction's receiver, over every connection.
  std::size_t forwarded(Direction direction) const;
  // Connections accepted so far.
  std::size_t connections() const;
  // The first bytes (at most TcpRelayOptions::record) that went that way on connection
  // `connection` (in the order of acceptance); empty when there is no such connection.
  std::vector<std::uint8_t> first_bytes(Direction direction, std::size_t connection = 0) const;

  struct Connection;

 private:
  TcpRelay(links::SocketAddr target, TcpRelayOptions options, int listener, int wake_read, int wake_write,
           links::SocketAddr address);
  void set_paused(std::optional<Direction> direction, bool paused);
  void wake();
  void run();
  void accept_one();
  void move_bytes(Connection& connection, std::size_t direction, short src_events, short dst_events);

  // Constant after construction.
  const links::SocketAddr target_;
  const TcpRelayOptions options_;
  const int listener_;
  const int wake_read_;
  const int wake_write_;
  const links::SocketAddr address_;

  // Touched only by the relay's thread.
  std::vector<std::unique_ptr<Connection>> open_;

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable seen_;
  bool stop_ = false;
  bool paused_[2] = {false, false};
  // Each change of paused_ counts one up; the thread reports the count it has taken in.
  std::uint64_t generation_ = 0;
  std::uint64_t taken_in_ = 0;
  std::size_t forwarded_[2] = {0, 0};
  std::vector<std::vector<std::uint8_t>> recorded_[2];

  std::thread thread_;
};

}  // namespace qurel::transport_test
