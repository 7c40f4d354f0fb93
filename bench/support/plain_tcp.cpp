#include "plain_tcp.hpp"

#include "arrivals.hpp"
#include "require.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qurel::bench {

std::uint32_t burst_of(std::size_t size) {
  if (size <= 64) return 4096;
  if (size <= 1024) return 1024;
  if (size <= 64 * 1024) return 64;
  return 8;
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    require(n > 0, "plain send");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool read_exact(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int make_poller(int fd) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  require(poller >= 0, "epoll create");
  epoll_event interest{};
  interest.events = EPOLLIN;
  require(::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest) == 0, "epoll add");
  return poller;
}

bool read_exact_polled(int fd, int poller, std::uint8_t* data, std::size_t size, std::size_t cap) {
  bool wait = true;
  while (size > 0) {
    if (wait) {
      epoll_event ready{};
      const int woke = ::epoll_wait(poller, &ready, 1, -1);
      if (woke < 0 && errno == EINTR) continue;
      require(woke >= 0, "epoll wait");
    }
    const std::size_t share = std::min(size, cap);
    const ssize_t n = ::recv(fd, data, share, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait = true;
      continue;
    }
    if (n <= 0) return false;
    wait = static_cast<std::size_t>(n) < share;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// A round trip's read: through `poller` when there is one (read_exact_polled), else blocking.
bool read_message(int fd, int poller, std::uint8_t* data, std::size_t size, std::size_t cap) {
  return poller >= 0 ? read_exact_polled(fd, poller, data, size, cap) : read_exact(fd, data, size);
}

}  // namespace

void PackedWriter::add(std::span<const std::uint8_t> payload) {
  const auto len = static_cast<std::uint32_t>(payload.size());
  std::uint8_t prefix[4];
  std::memcpy(prefix, &len, 4);
  put(prefix, 4);
  put(payload.data(), payload.size());
}

void PackedWriter::flush() {
  if (used_ > 0) write_all(fd_, buffer_.data(), used_);
  used_ = 0;
}

void PackedWriter::put(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const std::size_t n = std::min(size, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
    if (used_ == buffer_.size()) flush();
  }
}

void read_packed(int fd, const std::function<void(std::uint32_t, std::uint8_t)>& whole) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint8_t prefix[4];
  std::size_t prefix_have = 0;
  std::size_t payload_left = 0;
  bool at_payload_start = false;
  std::uint8_t first = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const auto got = static_cast<std::size_t>(n);
    std::size_t at = 0;
    std::uint32_t completed = 0;
    std::uint8_t last_first = 0;
    while (at < got) {
      if (payload_left > 0) {
        if (at_payload_start) first = buffer[at];
        at_payload_start = false;
        const std::size_t take = std::min(payload_left, got - at);
        at += take;
        payload_left -= take;
        if (payload_left == 0) {
          ++completed;
          last_first = first;
        }
        continue;
      }
      prefix[prefix_have++] = buffer[at++];
      if (prefix_have == 4) {
        std::uint32_t len = 0;
        std::memcpy(&len, prefix, 4);
        prefix_have = 0;
        payload_left = len;
        at_payload_start = true;
        if (len == 0) {
          ++completed;
          last_first = 0;
        }
      }
    }
    if (completed > 0) whole(completed, last_first);
  }
}

void echo_framed(int fd, std::size_t framed, bool polled, std::size_t cap) {
  std::vector<std::uint8_t> message(framed);
  const int poller = polled ? make_poller(fd) : -1;
  while (read_message(fd, poller, message.data(), framed, cap)) write_all(fd, message.data(), framed);
  if (poller >= 0) ::close(poller);
}

namespace {

void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int listen_loopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listener >= 0, "tcp socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  require(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(listener, 4) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0,
          "tcp listener");
  port = ntohs(at.sin_port);
  return listener;
}

int accept_one(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  require(fd >= 0, "tcp accept");
  no_delay(fd);
  return fd;
}

LoopbackPair loopback_pair() {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  const int writer = connect_loopback(port);
  require(writer >= 0, "tcp connect");
  const int reader = accept_one(listener);
  ::close(listener);
  return {writer, reader};
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "tcp socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

void plain_throughput(benchmark::State& state, std::size_t size) {
  const LoopbackPair fds = loopback_pair();
  Arrivals arrived;
  std::thread reader([&] { read_packed(fds.reader, [&](std::uint32_t n, std::uint8_t) { arrived.add(n); }); });
  PackedWriter writer(fds.writer);
  const std::vector<std::uint8_t> payload(size, 0x5A);
  const std::uint32_t burst = burst_of(size);
  std::uint32_t expected = 0;
  for (auto _ : state) {
    expected += burst;
    arrived.expect(expected);
    for (std::uint32_t i = 0; i < burst; ++i) writer.add(payload);
    writer.flush();
    if (!arrived.wait(std::chrono::seconds(30))) {
      state.SkipWithError("messages did not arrive");
      break;
    }
  }
  ::shutdown(fds.writer, SHUT_WR);
  reader.join();
  ::close(fds.writer);
  ::close(fds.reader);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * burst * static_cast<std::int64_t>(size));
}

namespace {

// The `q` quantile of `sorted` (not empty).
double quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace

void report_round_trips(benchmark::State& state, std::vector<double>& micros, std::vector<double>* delivered) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = quantile(micros, 0.50);
  state.counters["p99_us"] = quantile(micros, 0.99);
  if (delivered == nullptr || delivered->empty()) {
    state.counters["delivered_p50_us"] = quantile(micros, 0.50);
    return;
  }
  std::sort(delivered->begin(), delivered->end());
  state.counters["delivered_p50_us"] = quantile(*delivered, 0.50);
}

namespace {

void round_trips_over(benchmark::State& state, std::size_t size, bool polled, ReadCap read_cap) {
  const LoopbackPair fds = loopback_pair();
  const std::size_t framed = size + 4;
  // Both ends take the smaller cap, as two transports settle on the smaller batch size.
  const std::size_t cap = read_cap != nullptr ? std::min(read_cap(fds.reader), read_cap(fds.writer)) : SIZE_MAX;
  std::thread echo([&] { echo_framed(fds.reader, framed, polled, cap); });
  const int poller = polled ? make_poller(fds.writer) : -1;
  std::vector<std::uint8_t> out(framed, 0x5A);
  const auto len = static_cast<std::uint32_t>(size);
  std::memcpy(out.data(), &len, 4);
  std::vector<std::uint8_t> in(framed);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    write_all(fds.writer, out.data(), framed);
    require(read_message(fds.writer, poller, in.data(), framed, cap), "plain recv");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::shutdown(fds.writer, SHUT_WR);
  echo.join();
  if (poller >= 0) ::close(poller);
  ::close(fds.writer);
  ::close(fds.reader);
  report_round_trips(state, micros);
}

}  // namespace

void plain_round_trip(benchmark::State& state, std::size_t size) { round_trips_over(state, size, false, nullptr); }

void polled_round_trip(benchmark::State& state, std::size_t size, ReadCap read_cap) {
  round_trips_over(state, size, true, read_cap);
}

}  // namespace qurel::bench
