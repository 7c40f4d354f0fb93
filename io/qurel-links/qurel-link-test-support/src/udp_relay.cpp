#include <qurel/link_test/udp_relay.hpp>

#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qurel::link_test {

namespace {

std::runtime_error system_failure(const char* what) {
  return std::runtime_error(std::string(what) + ": " + std::error_code(errno, std::system_category()).message());
}

}  // namespace

UdpRelay::UdpRelay(links::SocketAddr server) : server_(server) {
  const bool v6 = server.ip.is_v6();
  const asio::ip::udp::endpoint local(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                         : asio::ip::address(asio::ip::address_v4::loopback()),
                                      0);
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw system_failure("socket");
  if (::bind(fd_, local.data(), static_cast<socklen_t>(local.size())) != 0) {
    ::close(fd_);
    throw system_failure("bind");
  }
  asio::ip::udp::endpoint bound;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  ::getsockname(fd_, bound.data(), &len);
  bound.resize(len);
  address_ = links::SocketAddr::from(bound);
  thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void UdpRelay::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void UdpRelay::set_drop(DropRule rule) {
  std::lock_guard lock(mutex_);
  drop_ = std::move(rule);
}

void UdpRelay::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void UdpRelay::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}

std::vector<UdpRelay::Datagram> UdpRelay::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::size_t UdpRelay::forwarded(Direction direction) const {
  std::lock_guard lock(mutex_);
  return forwarded_[static_cast<int>(direction)];
}

std::chrono::steady_clock::time_point UdpRelay::last_forwarded(Direction direction) const {
  std::lock_guard lock(mutex_);
  return last_forwarded_[static_cast<int>(direction)];
}

std::size_t UdpRelay::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void UdpRelay::forward(const Datagram& datagram) {
  std::optional<links::SocketAddr> to;
  {
    std::lock_guard lock(mutex_);
    to = datagram.direction == Direction::ToServer ? std::optional(server_) : client_;
    if (to) ++forwarded_[static_cast<int>(datagram.direction)];
  }
  if (!to) return;
  const asio::ip::udp::endpoint endpoint = to->udp();
  (void)::sendto(fd_, datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT, endpoint.data(),
                 static_cast<socklen_t>(endpoint.size()));
  // After the send: a datagram taken before a pause() may still leave after it.
  std::lock_guard lock(mutex_);
  last_forwarded_[static_cast<int>(datagram.direction)] = std::chrono::steady_clock::now();
}

void UdpRelay::run() {
  std::vector<std::uint8_t> buffer(65536);
  while (!stop_) {
    // Forward what is due, unless paused.
    std::vector<Datagram> due;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      while (!paused_ && !pending_.empty() && pending_.front().due <= now) {
        due.push_back(std::move(pending_.front().datagram));
        pending_.pop_front();
      }
    }
    for (const Datagram& datagram : due) forward(datagram);
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 2) <= 0) continue;
    asio::ip::udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &len);
    if (n < 0) continue;
    from.resize(len);
    const links::SocketAddr sender = links::SocketAddr::from(from);
    Datagram datagram{sender == server_ ? Direction::ToClient : Direction::ToServer,
                      std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)};
    std::lock_guard lock(mutex_);
    if (datagram.direction == Direction::ToServer) client_ = sender;
    captured_.push_back(datagram);
    if (drop_ && drop_(datagram)) {
      ++dropped_;
      continue;
    }
    pending_.push_back(Pending{std::chrono::steady_clock::now() + delay_, std::move(datagram)});
  }
}

}  // namespace qurel::link_test
