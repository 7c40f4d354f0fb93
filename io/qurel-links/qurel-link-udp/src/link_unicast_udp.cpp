#include <qurel/links/interface_names.hpp>
#include <qurel/links/stream_socket.hpp>
#include <qurel/links/udp/link_unicast_udp.hpp>
#include <qurel/links/udp/link_unicast_udp_unconnected.hpp>
#include <qurel/links/udp/pkt_info_udp_socket.hpp>
#include <qurel/links/udp/udp_addrs.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

#include <boost/asio/as_tuple.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace qurel::links {

namespace {

bool has_carrier(const LinkUnicastUdpVariant& variant) {
  if (const auto* reliable = std::get_if<LinkUnicastUdpReliable>(&variant)) {
    return reliable->carrier != nullptr;
  }
  if (const auto* connected = std::get_if<LinkUnicastUdpConnected>(&variant)) {
    return connected->socket != nullptr;
  }
  return std::get<std::shared_ptr<LinkUnicastUdpUnconnected>>(variant) != nullptr;
}

ReliableUdpCarrier* reliable_carrier(const LinkUnicastUdpVariant& variant) {
  const auto* reliable = std::get_if<LinkUnicastUdpReliable>(&variant);
  return reliable != nullptr ? reliable->carrier.get() : nullptr;
}

std::unique_ptr<DescriptorWaits> read_waits_of(const LinkUnicastUdpVariant& variant) {
  const auto* connected = std::get_if<LinkUnicastUdpConnected>(&variant);
  if (connected == nullptr || connected->socket == nullptr) return nullptr;
  return std::make_unique<DescriptorWaits>(connected->socket->native_handle());
}

}  // namespace

LinkUnicastUdp::LinkUnicastUdp(LinkUnicastUdpVariant variant, SocketAddr src_addr, SocketAddr dst_addr)
    : variant_(std::move(variant)),
      reliable_(reliable_carrier(variant_)),
      read_waits_(read_waits_of(variant_)),
      src_locator_(socket_addr_to_udp_locator(src_addr)),
      dst_locator_(socket_addr_to_udp_locator(dst_addr)),
      src_addr_(src_addr),
      dst_addr_(dst_addr) {
  QUREL_ASSERT(has_carrier(variant_), "a UDP link is made with its carrier");
}

LinkUnicastUdp::~LinkUnicastUdp() {
  // The listener drops the pair's later datagrams until its entry goes.
  if (const auto* unconnected = std::get_if<std::shared_ptr<LinkUnicastUdpUnconnected>>(&variant_)) {
    (*unconnected)->close_input();
  }
}

std::uint16_t LinkUnicastUdp::get_mtu() const { return reliable_ != nullptr ? UDP_RELIABLE_MTU : UDP_DEFAULT_MTU; }

std::uint64_t LinkUnicastUdp::dropped_datagrams() const {
  const auto* unconnected = std::get_if<std::shared_ptr<LinkUnicastUdpUnconnected>>(&variant_);
  return unconnected != nullptr ? (*unconnected)->dropped() : 0;
}

std::vector<std::string> LinkUnicastUdp::get_interface_names() const { return get_ip_interface_names(src_addr_); }

std::string LinkUnicastUdp::to_string() const { return fmt::format("{} => {}", src_addr_, dst_addr_); }

asio::awaitable<QResult<std::size_t>> LinkUnicastUdp::write(std::span<const std::uint8_t> buffer,
                                                            std::uint8_t priority) {
  if (reliable_ != nullptr) {
    co_return co_await reliable_->write(buffer, priority);
  }
  if (const auto* unconnected = std::get_if<std::shared_ptr<LinkUnicastUdpUnconnected>>(&variant_)) {
    co_return co_await (*unconnected)->write(buffer, src_addr_, dst_addr_);
  }
  auto& socket = *std::get<LinkUnicastUdpConnected>(variant_).socket;
  auto [ec, n] =
      co_await socket.async_send(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::unexpected(QError(ec.message()));
  }
  co_return n;
}

asio::awaitable<QResult<void>> LinkUnicastUdp::write_all(std::span<const std::uint8_t> buffer, std::uint8_t priority) {
  if (reliable_ != nullptr) {
    co_return co_await reliable_->write_all(buffer, priority);
  }
  // A datagram goes whole or not at all, so this sends one datagram; the loop only keeps the
  // interface's promise should a carrier ever send less.
  do {
    QResult<std::size_t> n = co_await write(buffer, priority);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    buffer = buffer.subspan(std::min(*n, buffer.size()));
  } while (!buffer.empty());
  co_return QResult<void>{};
}

QResult<std::size_t> LinkUnicastUdp::try_write(std::span<const std::uint8_t> buffer, std::uint8_t priority) {
  if (reliable_ != nullptr) {
    const std::span<const std::uint8_t> one[] = {buffer};
    return reliable_->try_write_vectored(one, priority);
  }
  if (const auto* unconnected = std::get_if<std::shared_ptr<LinkUnicastUdpUnconnected>>(&variant_)) {
    return (*unconnected)->try_write(buffer, src_addr_, dst_addr_);
  }
  auto& socket = *std::get<LinkUnicastUdpConnected>(variant_).socket;
  const ssize_t n = ::send(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    return static_cast<std::size_t>(n);
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return std::size_t{0};
  }
  return std::unexpected(QError(std::error_code(errno, std::system_category()).message()));
}

QResult<std::size_t> LinkUnicastUdp::try_write_vectored(std::span<const std::span<const std::uint8_t>> buffers,
                                                       std::uint8_t priority) {
  if (reliable_ != nullptr) {
    return reliable_->try_write_vectored(buffers, priority);
  }
  return LinkUnicastTrait::try_write_vectored(buffers, priority);
}

asio::awaitable<QResult<std::size_t>> LinkUnicastUdp::read(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  if (reliable_ != nullptr) {
    co_return co_await reliable_->read(buffer, priority);
  }
  if (const auto* unconnected = std::get_if<std::shared_ptr<LinkUnicastUdpUnconnected>>(&variant_)) {
    co_return co_await (*unconnected)->read(buffer);
  }
  auto& socket = *std::get<LinkUnicastUdpConnected>(variant_).socket;
  auto received = co_await recv_with_dst(socket, src_addr_.port, buffer, read_waits_.get());
  if (!received) {
    co_return std::unexpected(QError(received.error().message()));
  }
  co_return received->length;
}

asio::awaitable<QResult<void>> LinkUnicastUdp::read_exact(std::span<std::uint8_t> buffer, std::uint8_t priority) {
  if (reliable_ != nullptr) {
    co_return co_await reliable_->read_exact(buffer, priority);
  }
  while (!buffer.empty()) {
    QResult<std::size_t> n = co_await read(buffer, priority);
    if (!n) {
      co_return std::unexpected(n.error());
    }
    buffer = buffer.subspan(*n);
  }
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> LinkUnicastUdp::close() {
  QLOG(trace, "qurel::links::udp", "Closing UDP link: {}", to_string());
  if (reliable_ != nullptr) {
    reliable_->close();
  }
  if (const auto* unconnected = std::get_if<std::shared_ptr<LinkUnicastUdpUnconnected>>(&variant_)) {
    (*unconnected)->close(UdpLinkKey{src_addr_, dst_addr_});
  }
  co_return QResult<void>{};
}

}  // namespace qurel::links
