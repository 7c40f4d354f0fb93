#include <qurel/links/udp/link_unicast_udp_unconnected.hpp>
#include <qurel/links/udp/pkt_info_udp_socket.hpp>
#include <qurel/log/log.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/sync/wait_queue.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>

namespace qurel::links {

UdpBuffer UdpBufferPool::take() {
  if (auto kept = pool_.try_take()) return std::move(*kept);
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  if (auto refused = pool_.push(std::move(fresh))) {
    return UdpBuffer::unpooled(std::move(*refused));  // filled meanwhile by released ones
  }
  if (auto made = pool_.try_take()) return std::move(*made);
  return UdpBuffer::unpooled(std::make_unique_for_overwrite<std::uint8_t[]>(size_));
}

void UdpDatagram::copy_out(std::size_t from, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  if (from < primary_size) {
    done = std::min(out.size(), primary_size - from);
    std::memcpy(out.data(), primary->get() + from, done);
  }
  if (done < out.size()) {
    std::memcpy(out.data() + done, (*overflow)->get() + (from + done - primary_size), out.size() - done);
  }
}

std::size_t UdpLinkKeyHash::operator()(const UdpLinkKey& key) const noexcept {
  const std::size_t h = std::hash<SocketAddr>()(key.local);
  return h ^ (std::hash<SocketAddr>()(key.peer) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The datagrams waiting for the reader, and the reader waiting for them.
struct LinkUnicastUdpUnconnected::Queue {
  sync::RawMutex mutex;
  sync::WaitQueue readers;
  std::deque<UdpDatagram> datagrams QUREL_GUARDED_BY(mutex);
  bool closed QUREL_GUARDED_BY(mutex) = false;
};

std::optional<std::weak_ptr<LinkUnicastUdpUnconnected>> UdpLinkTable::find(const UdpLinkKey& key) const {
  sync::MutexLock lock(mutex_);
  const auto it = links_.find(key);
  if (it == links_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void UdpLinkTable::insert(const UdpLinkKey& key, std::weak_ptr<LinkUnicastUdpUnconnected> link) {
  sync::MutexLock lock(mutex_);
  links_.insert_or_assign(key, std::move(link));
}

void UdpLinkTable::remove(const UdpLinkKey& key) {
  sync::MutexLock lock(mutex_);
  links_.erase(key);
}

void UdpLinkTable::remove_if(const UdpLinkKey& key, const LinkUnicastUdpUnconnected* link) {
  sync::MutexLock lock(mutex_);
  const auto it = links_.find(key);
  if (it != links_.end() && it->second.lock().get() == link) {
    links_.erase(it);
  }
}

std::size_t UdpLinkTable::size() const {
  sync::MutexLock lock(mutex_);
  return links_.size();
}

LinkUnicastUdpUnconnected::LinkUnicastUdpUnconnected(std::weak_ptr<asio::ip::udp::socket> socket,
                                                     std::shared_ptr<UdpLinkTable> links, bool pin_source)
    : socket_(std::move(socket)),
      links_(std::move(links)),
      pin_source_(pin_source),
      input_(std::make_shared<Queue>()) {}

LinkUnicastUdpUnconnected::Delivery LinkUnicastUdpUnconnected::deliver(UdpDatagram datagram) {
  bool queued = false;
  sync::WaitQueue::Completion wake;
  {
    sync::MutexLock lock(input_->mutex);
    if (input_->closed) return Delivery::Closed;
    if (input_->datagrams.size() < kUdpLinkQueueDatagrams) {
      input_->datagrams.push_back(std::move(datagram));
      queued = true;
      wake = input_->readers.take_one();  // empty when nobody waits
    }
  }
  if (queued) {
    if (wake) wake(boost::system::error_code());  // outside the lock: the woken reader takes it at once
    return Delivery::Queued;
  }
  const std::uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (std::has_single_bit(dropped)) {
    QLOG(debug, "qurel::links::udp", "Dropped a UDP datagram of {} bytes: its link's queue is full ({} dropped so far)",
         datagram.length, dropped);
  }
  return Delivery::Dropped;
}

asio::awaitable<QResult<std::size_t>> LinkUnicastUdpUnconnected::read(std::span<std::uint8_t> buffer) {
  std::optional<Leftover> current;
  {
    sync::MutexLock lock(leftover_mutex_);
    current.swap(leftover_);
  }
  const std::shared_ptr<Queue> input = input_;
  while (!current) {
    {
      sync::MutexLock lock(input->mutex);
      if (!input->datagrams.empty()) {
        current.emplace(Leftover{std::move(input->datagrams.front()), 0});
        input->datagrams.pop_front();
        break;
      }
    }
    const boost::system::error_code ec = co_await input->readers.async_wait(
        input->mutex, input, [&]() QUREL_REQUIRES(input->mutex) { return !input->datagrams.empty(); });
    if (ec) {
      throw boost::system::system_error(ec);
    }
  }
  const std::size_t length = current->datagram.length;
  const std::size_t copied = std::min(length - current->start, buffer.size());
  current->datagram.copy_out(current->start, buffer.first(copied));
  current->start += copied;
  if (current->start < length) {
    sync::MutexLock lock(leftover_mutex_);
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
  close_input();
}

void LinkUnicastUdpUnconnected::close_input() {
  sync::MutexLock lock(input_->mutex);
  input_->closed = true;
}

}  // namespace qurel::links
