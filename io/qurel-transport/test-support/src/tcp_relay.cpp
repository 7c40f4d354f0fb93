#include <qurel/transport_test/tcp_relay.hpp>

#include <qurel/result/assert.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <array>
#include <cerrno>
#include <system_error>

namespace qurel::transport_test {

namespace {

QError relay_system_error(const char* what) {
  return QERR("TCP relay: {}: {}", what, std::error_code(errno, std::system_category()).message());
}

void relay_set_nonblocking(int fd) { (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void relay_set_buffers(int fd, const std::optional<int>& size) {
  if (!size) return;
  const int value = *size;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
}

constexpr std::size_t kRelayChunk = 64 * 1024;

}  // namespace

links::SocketAddr socket_addr_of(std::string_view address) {
  const auto colon = address.rfind(':');
  QUREL_ASSERT(colon != std::string_view::npos, "a listener's locator has a port");
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  const auto digits = address.substr(colon + 1);
  (void)std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return links::SocketAddr{asio::ip::make_address(std::string(host)), port};
}

// One client and its connection to the target. Direction 0 reads the client and writes the
// target; direction 1 the reverse.
struct TcpRelay::Connection {
  struct Way {
    int src = -1;
    int dst = -1;
    std::vector<std::uint8_t> buffer;  // read from src, not yet written to dst
    std::size_t written = 0;           // of buffer
    bool src_ended = false;
    bool dst_shut = false;
  };
  std::size_t index = 0;
  int client = -1;
  int target = -1;
  std::array<Way, 2> ways;
  bool failed = false;

  bool done() const { return failed || (ways[0].dst_shut && ways[1].dst_shut); }
  ~Connection() {
    if (client >= 0) ::close(client);
    if (target >= 0) ::close(target);
  }
};

QResult<std::unique_ptr<TcpRelay>> TcpRelay::create(links::SocketAddr target, TcpRelayOptions options) {
  const bool v6 = target.ip.is_v6();
  const asio::ip::tcp::endpoint local(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                         : asio::ip::address(asio::ip::address_v4::loopback()),
                                      0);
  const int listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(relay_system_error("socket"));
  // Set before listen: accepted sockets inherit the buffers, and the window they announce.
  relay_set_buffers(listener, options.socket_buffer);
  if (::bind(listener, local.data(), static_cast<socklen_t>(local.size())) != 0 || ::listen(listener, 64) != 0) {
    QError error = relay_system_error("bind/listen");
    ::close(listener);
    return std::unexpected(std::move(error));
  }
  asio::ip::tcp::endpoint bound;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(listener, bound.data(), &len) != 0) {
    QError error = relay_system_error("getsockname");
    ::close(listener);
    return std::unexpected(std::move(error));
  }
  bound.resize(len);
  relay_set_nonblocking(listener);
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    QError error = relay_system_error("pipe");
    ::close(listener);
    return std::unexpected(std::move(error));
  }
  return std::unique_ptr<TcpRelay>(
      new TcpRelay(target, std::move(options), listener, wake[0], wake[1], links::SocketAddr::from(bound)));
}

TcpRelay::TcpRelay(links::SocketAddr target, TcpRelayOptions options, int listener, int wake_read, int wake_write,
                   links::SocketAddr address)
    : target_(target),
      options_(std::move(options)),
      listener_(listener),
      wake_read_(wake_read),
      wake_write_(wake_write),
      address_(address),
      thread_([this] { run(); }) {}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake();
  thread_.join();
  open_.clear();
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void TcpRelay::wake() {
  const std::uint8_t byte = 1;
  (void)!::write(wake_write_, &byte, 1);
}

void TcpRelay::set_paused(std::optional<Direction> direction, bool paused) {
  std::unique_lock lock(mutex_);
  for (std::size_t d = 0; d < 2; ++d) {
    if (!direction || static_cast<std::size_t>(*direction) == d) paused_[d] = paused;
  }
  const std::uint64_t wanted = ++generation_;
  lock.unlock();
  wake();
  lock.lock();
  // The thread takes the flags in between two passes: after this, no byte moves that way.
  seen_.wait(lock, [&] { return taken_in_ >= wanted || stop_; });
}

void TcpRelay::pause() { set_paused(std::nullopt, true); }
void TcpRelay::pause(Direction direction) { set_paused(direction, true); }
void TcpRelay::resume() { set_paused(std::nullopt, false); }
void TcpRelay::resume(Direction direction) { set_paused(direction, false); }

std::size_t TcpRelay::forwarded(Direction direction) const {
  std::lock_guard lock(mutex_);
  return forwarded_[static_cast<std::size_t>(direction)];
}

std::size_t TcpRelay::connections() const {
  std::lock_guard lock(mutex_);
  return recorded_[0].size();
}

std::vector<std::uint8_t> TcpRelay::first_bytes(Direction direction, std::size_t connection) const {
  std::lock_guard lock(mutex_);
  const auto& recorded = recorded_[static_cast<std::size_t>(direction)];
  if (connection >= recorded.size()) return {};
  return recorded[connection];
}

void TcpRelay::accept_one() {
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  auto connection = std::make_unique<Connection>();
  connection->client = client;
  const asio::ip::tcp::endpoint to = target_.tcp();
  const int target = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (target < 0) return;  // the client is closed with the connection
  connection->target = target;
  relay_set_buffers(target, options_.socket_buffer);
  // A loopback connect completes at once or fails.
  if (::connect(target, to.data(), static_cast<socklen_t>(to.size())) != 0) return;
  relay_set_nonblocking(client);
  relay_set_nonblocking(target);
  connection->ways[0].src = client;
  connection->ways[0].dst = target;
  connection->ways[1].src = target;
  connection->ways[1].dst = client;
  {
    std::lock_guard lock(mutex_);
    connection->index = recorded_[0].size();
    recorded_[0].emplace_back();
    recorded_[1].emplace_back();
  }
  open_.push_back(std::move(connection));
}

void TcpRelay::move_bytes(Connection& connection, std::size_t direction, short src_events, short dst_events) {
  auto& way = connection.ways[direction];
  if (src_events != 0 && way.buffer.empty() && !way.src_ended) {
    way.buffer.resize(kRelayChunk);
    const ssize_t n = ::recv(way.src, way.buffer.data(), way.buffer.size(), 0);
    if (n > 0) {
      way.buffer.resize(static_cast<std::size_t>(n));
      way.written = 0;
      std::lock_guard lock(mutex_);
      auto& recorded = recorded_[direction][connection.index];
      const std::size_t keep = std::min(options_.record - std::min(options_.record, recorded.size()), way.buffer.size());
      recorded.insert(recorded.end(), way.buffer.begin(), way.buffer.begin() + static_cast<std::ptrdiff_t>(keep));
    } else {
      way.buffer.clear();
      if (n == 0) {
        way.src_ended = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        connection.failed = true;
        return;
      }
    }
  }
  if (dst_events != 0 && way.written < way.buffer.size()) {
    const ssize_t n = ::send(way.dst, way.buffer.data() + way.written, way.buffer.size() - way.written, MSG_NOSIGNAL);
    if (n > 0) {
      way.written += static_cast<std::size_t>(n);
      std::lock_guard lock(mutex_);
      forwarded_[direction] += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      connection.failed = true;
      return;
    }
    if (way.written == way.buffer.size()) {
      way.buffer.clear();
      way.written = 0;
    }
  }
  if (way.src_ended && way.buffer.empty() && !way.dst_shut) {
    (void)::shutdown(way.dst, SHUT_WR);
    way.dst_shut = true;
  }
}

void TcpRelay::run() {
  std::vector<pollfd> fds;
  // For each connection and direction: the index in fds of its src and dst entries (or -1).
  std::vector<std::array<int, 4>> slots;
  for (;;) {
    bool paused[2];
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      paused[0] = paused_[0];
      paused[1] = paused_[1];
      taken_in_ = generation_;
    }
    seen_.notify_all();

    fds.clear();
    slots.clear();
    fds.push_back({wake_read_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    for (const auto& connection : open_) {
      std::array<int, 4> slot{-1, -1, -1, -1};
      for (std::size_t d = 0; d < 2; ++d) {
        const auto& way = connection->ways[d];
        if (paused[d]) continue;
        if (way.buffer.empty() && !way.src_ended) {
          slot[2 * d] = static_cast<int>(fds.size());
          fds.push_back({way.src, POLLIN, 0});
        } else if (!way.buffer.empty()) {
          slot[2 * d + 1] = static_cast<int>(fds.size());
          fds.push_back({way.dst, POLLOUT, 0});
        } else if (way.src_ended && !way.dst_shut) {
          // Nothing left to write: pass the end on at this pass.
          slot[2 * d + 1] = -2;
        }
      }
      slots.push_back(slot);
    }
    const bool due = std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s[1] == -2 || s[3] == -2; });
    if (::poll(fds.data(), fds.size(), due ? 0 : -1) < 0 && errno != EINTR) return;

    if (fds[0].revents != 0) {
      std::uint8_t drained[64];
      while (::read(wake_read_, drained, sizeof drained) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) accept_one();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      for (std::size_t d = 0; d < 2; ++d) {
        const int src = slots[i][2 * d];
        const int dst = slots[i][2 * d + 1];
        const short src_events = src >= 0 ? fds[static_cast<std::size_t>(src)].revents : 0;
        const short dst_events = dst >= 0 ? fds[static_cast<std::size_t>(dst)].revents : (dst == -2 ? POLLOUT : 0);
        if (src_events != 0 || dst_events != 0) move_bytes(*open_[i], d, src_events, dst_events);
      }
    }
    std::erase_if(open_, [](const auto& connection) { return connection->done(); });
  }
}

}  // namespace qurel::transport_test
