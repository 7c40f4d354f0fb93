// UdpRelay: a UDP relay on loopback between clients and one server, run by a thread of its
// own, for tests of datagram protocols: it forwards each datagram (to the server, or back to
// the client that last sent one), optionally after a delay; drops those a rule picks; keeps a
// copy of each (capture); and holds everything while paused, forwarding it in order on resume.
// Thread safety: every member may be called from any thread.
#pragma once

#include <qurel/links/socket_addr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qurel::link_test {

class UdpRelay {
 public:
  enum class Direction : std::uint8_t { ToServer, ToClient };
  struct Datagram {
    Direction direction;
    std::vector<std::uint8_t> bytes;
  };
  // True: the datagram is dropped (it is still captured).
  using DropRule = std::function<bool(const Datagram&)>;

  // Listens on the loopback address of `server`'s family, port chosen by the system.
  explicit UdpRelay(links::SocketAddr server);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // Where clients send.
  links::SocketAddr address() const { return address_; }

  void set_delay(std::chrono::milliseconds delay);
  void set_drop(DropRule rule);
  void pause();
  void resume();

  std::vector<Datagram> captured() const;
  std::size_t forwarded(Direction direction) const;
  // When the last datagram in `direction` was handed to the system (the epoch when none was):
  // what the far end last heard, for tests of timers that run from it.
  std::chrono::steady_clock::time_point last_forwarded(Direction direction) const;
  std::size_t dropped() const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    Datagram datagram;
  };
  void run();
  void forward(const Datagram& datagram);

  int fd_ = -1;
  links::SocketAddr address_;
  links::SocketAddr server_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  std::optional<links::SocketAddr> client_;
  std::chrono::milliseconds delay_{0};
  DropRule drop_;
  bool paused_ = false;
  std::deque<Pending> pending_;
  std::vector<Datagram> captured_;
  std::size_t forwarded_[2] = {0, 0};
  std::chrono::steady_clock::time_point last_forwarded_[2] = {};
  std::size_t dropped_ = 0;

  std::thread thread_;
};

}  // namespace qurel::link_test
