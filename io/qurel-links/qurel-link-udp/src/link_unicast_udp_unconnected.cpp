#include <qurel/links/udp/link_unicast_udp_unconnected.hpp>
#include <qurel/links/udp/pkt_info_udp_socket.hpp>

#include <boost/asio/as_tuple.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qurel::links {

std::size_t UdpLinkKeyHash::operator()(const UdpLinkKey& key) const noexcept {
  const std::size_t h = std::hash<SocketAddr>()(key.local);
  return h ^ (std::hash<SocketAddr>()(key.peer) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::optional<std::weak_ptr<LinkUnicastUdpUnconnected>> UdpLinkTable::find(const UdpLinkKey& key) const {
  std::lock_guard lock(mutex_);
  const auto it = links_.find(key);
  if (it == links_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void UdpLinkTable::insert(const UdpLinkKey& key, std::weak_ptr<LinkUnicastUdpUnconnected> link) {
  std::lock_guard lock(mutex_);
  links_.insert_or_assign(key, std::move(link));
}

void UdpLinkTable::remove(const UdpLinkKey& key) {
  std::lock_guard lock(mutex_);
  links_.erase(key);
}

void UdpLinkTable::remove_if(const UdpLinkKey& key, const LinkUnicastUdpUnconnected* link) {
  std::lock_guard lock(mutex_);
  const auto it = links_.find(key);
  if (it != links_.end() && it->second.lock().get() == link) {
    links_.erase(it);
  }
}

std::size_t UdpLinkTable::size() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

LinkUnicastUdpUnconnected::LinkUnicastUdpUnconnected(std::weak_ptr<asio::ip::udp::socket> socket,
                                                     std::shared_ptr<UdpLinkTable> links, bool pin_source)
    : socket_(std::move(socket)), links_(std::move(links)), pin_source_(pin_source) {}

asio::awaitable<bool> LinkUnicastUdpUnconnected::deliver(UdpDatagram datagram) {
  co_return co_await input_.put(std::move(datagram));
}

asio::awaitable<QResult<std::size_t>> LinkUnicastUdpUnconnected::read(std::span<std::uint8_t> buffer) {
  std::optional<Leftover> current;
  {
    std::lock_guard lock(leftover_mutex_);
    current.swap(leftover_);
  }
  if (!current) {
    // Awaited on its own: g++ 12 mishandles a co_await inside a braced initializer.
    UdpDatagram next = co_await input_.take();
    current.emplace(Leftover{std::move(next), 0});
  }
  const std::size_t length = current->datagram.length;
  const std::size_t copied = std::min(length - current->start, buffer.size());
  std::copy_n(current->datagram.buffer.get() + current->start, copied, buffer.data());
  current->start += copied;
  if (current->start < length) {
    std::lock_guard lock(leftover_mutex_);
    leftover_ = std::move(current);
  }
  co_return copied;
}

asio::awaitable<QResult<std::size_t>> LinkUnicastUdpUnconnected::write(std::span<const std::uint8_t> buffer,
                                                                        const SocketAddr& src, const SocketAddr& dst) {
  for (;;) {
    const std::shared_ptr<asio::ip::udp::socket> socket = socket_.lock();
    if (!socket) {
      co_return std::unexpected(QError("UDP listener has been dropped"));
    }
    QResult<std::size_t> sent = try_write(buffer, src, dst);
    if (!sent || *sent != 0 || buffer.empty()) {
      co_return sent;
    }
    auto [ec] = co_await socket->async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::unexpected(QError(ec.message()));
    }
  }
}

QResult<std::size_t> LinkUnicastUdpUnconnected::try_write(std::span<const std::uint8_t> buffer, const SocketAddr& src,
                                                          const SocketAddr& dst) {
  const std::shared_ptr<asio::ip::udp::socket> socket = socket_.lock();
  if (!socket) {
    return std::unexpected(QError("UDP listener has been dropped"));
  }
  const std::optional<asio::ip::address> source = pin_source_ ? std::optional(src.ip) : std::nullopt;
  auto sent = send_from(socket->native_handle(), buffer, source, dst);
  if (sent) {
    return *sent;
  }
  if (sent.error() == std::errc::operation_would_block || sent.error() == std::errc::resource_unavailable_try_again) {
    return std::size_t{0};
  }
  return std::unexpected(QError(sent.error().message()));
}

void LinkUnicastUdpUnconnected::close(const UdpLinkKey& key) {
  links_->remove_if(key, this);
  input_.close();
}

}  // namespace qurel::links
