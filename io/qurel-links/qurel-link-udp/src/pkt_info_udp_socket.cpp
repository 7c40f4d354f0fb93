#include <qurel/links/udp/pkt_info_udp_socket.hpp>
#include <qurel/links/stream_socket.hpp>
#include <qurel/log/log.hpp>

#include <boost/asio/as_tuple.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace qurel::links {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

SocketAddr v4_addr(const in_addr& addr, std::uint16_t port) {
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &addr, bytes.size());
  return SocketAddr{asio::ip::address_v4(bytes), port};
}

SocketAddr v6_addr(const in6_addr& addr, std::uint16_t port, std::uint32_t scope) {
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &addr, bytes.size());
  return SocketAddr{asio::ip::address_v6(bytes, scope), port};
}

bool is_would_block(const std::error_code& ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

// Room for the peer's address of any family.
constexpr std::size_t kNameSize = 128;
// Room for one packet-information record of either family and a receive-offload record.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));

// What a receive of `n` bytes (its own size, asked with MSG_TRUNC) into `capacity` bytes
// gave: the peer from the name buffer, the destination from the first packet-information
// record.
std::expected<RecvWithDst, std::error_code> received_of(const msghdr& msg, std::size_t n, std::size_t capacity,
                                                        std::uint16_t port) {
  RecvWithDst out;
  out.length = n;
  out.truncated = (msg.msg_flags & MSG_TRUNC) != 0 || out.length > capacity;
  const auto* name = static_cast<const std::uint8_t*>(msg.msg_name);
  const auto family = reinterpret_cast<const sockaddr*>(name)->sa_family;
  if (family == AF_INET) {
    sockaddr_in peer;
    std::memcpy(&peer, name, sizeof peer);
    out.peer = v4_addr(peer.sin_addr, ntohs(peer.sin_port));
  } else if (family == AF_INET6) {
    sockaddr_in6 peer;
    std::memcpy(&peer, name, sizeof peer);
    out.peer = v6_addr(peer.sin6_addr, ntohs(peer.sin6_port), peer.sin6_scope_id);
  } else {
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  }
  auto* header = const_cast<msghdr*>(&msg);  // the CMSG macros take it mutable; nothing is written
  for (cmsghdr* record = CMSG_FIRSTHDR(header); record != nullptr; record = CMSG_NXTHDR(header, record)) {
    if (record->cmsg_level == IPPROTO_IPV6 && record->cmsg_type == IPV6_PKTINFO && !out.dst) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(record), sizeof info);
      out.dst = v6_addr(info.ipi6_addr, port, 0);
    } else if (record->cmsg_level == IPPROTO_IP && record->cmsg_type == IP_PKTINFO && !out.dst) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(record), sizeof info);
      out.dst = v4_addr(info.ipi_addr, port);
    } else if (record->cmsg_level == SOL_UDP && record->cmsg_type == UDP_GRO &&
               record->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(record), sizeof size);
      // Only a joined datagram has segments: one that is a single segment reads as one.
      if (size > 0 && static_cast<std::size_t>(size) < out.length) out.segment_size = static_cast<std::size_t>(size);
    }
  }
  return out;
}

}  // namespace

bool drop_if_truncated(const RecvWithDst& received, std::size_t capacity) {
  if (!received.truncated) {
    return false;
  }
  QLOG(debug, "qurel::links::udp", "Dropped a UDP datagram of {} bytes from {}: longer than the receive buffer ({} bytes)",
       received.length, received.peer, capacity);
  return true;
}

namespace {

// Room for one packet-information record of either family.
using Control = std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))>;

// Points `msg` at `to` and `iov`, and, with `src`, at a record in `control` asking for that
// source address.
void prepare_send(msghdr& msg, const asio::ip::udp::endpoint& to, iovec& iov,
                  const std::optional<asio::ip::address>& src, Control& control) {
  msg = msghdr{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!src) return;
  control.fill(0);
  msg.msg_control = control.data();
  cmsghdr* header = reinterpret_cast<cmsghdr*>(control.data());
  if (src->is_v4()) {
    in_pktinfo info{};
    const auto bytes = src->to_v4().to_bytes();
    std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  } else {
    in6_pktinfo info{};
    const auto bytes = src->to_v6().to_bytes();
    std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
    info.ipi6_ifindex = src->to_v6().scope_id();
    header->cmsg_level = IPPROTO_IPV6;
    header->cmsg_type = IPV6_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    msg.msg_controllen = CMSG_SPACE(sizeof info);
  }
}

}  // namespace

std::expected<std::size_t, std::error_code> send_from(int fd, std::span<const std::uint8_t> buffer,
                                                      const std::optional<asio::ip::address>& src,
                                                      const SocketAddr& dst) {
  const asio::ip::udp::endpoint to = dst.udp();
  iovec iov{const_cast<std::uint8_t*>(buffer.data()), buffer.size()};
  msghdr msg;
  Control control;
  prepare_send(msg, to, iov, src, control);
  const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    return std::unexpected(last_error());
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> send_batch_from(int fd,
                                                            std::span<const std::span<const std::uint8_t>> datagrams,
                                                            const std::optional<asio::ip::address>& src,
                                                            const SocketAddr& dst) {
  constexpr std::size_t kMax = 64;
  const std::size_t count = std::min(datagrams.size(), kMax);
  const asio::ip::udp::endpoint to = dst.udp();
  std::array<mmsghdr, kMax> msgs;
  std::array<iovec, kMax> iovs;
  std::array<Control, kMax> controls;
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    prepare_send(msgs[i].msg_hdr, to, iovs[i], src, controls[i]);
    msgs[i].msg_len = 0;
  }
  const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    return std::unexpected(last_error());
  }
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> send_segmented_from(int fd,
                                                                std::span<const std::span<const std::uint8_t>> datagrams,
                                                                const std::optional<asio::ip::address>& src,
                                                                const SocketAddr& dst) {
  const std::size_t count = std::min(datagrams.size(), kUdpSegmentsMax);
  if (count == 0) return 0;
  const asio::ip::udp::endpoint to = dst.udp();
  std::array<iovec, kUdpSegmentsMax> iovs;
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i] = iovec{const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
  }
  msghdr msg;
  Control pktinfo;
  prepare_send(msg, to, iovs[0], src, pktinfo);
  msg.msg_iov = iovs.data();
  msg.msg_iovlen = count;
  // The packet-information record when there is one, then the segment size.
  alignas(cmsghdr) std::array<std::uint8_t, sizeof(Control) + CMSG_SPACE(sizeof(std::uint16_t))> control{};
  const std::size_t pktinfo_len = msg.msg_controllen;
  std::memcpy(control.data(), pktinfo.data(), pktinfo_len);
  msg.msg_control = control.data();
  msg.msg_controllen = pktinfo_len + CMSG_SPACE(sizeof(std::uint16_t));
  auto* segment = reinterpret_cast<cmsghdr*>(control.data() + pktinfo_len);
  const auto size = static_cast<std::uint16_t>(datagrams[0].size());
  segment->cmsg_level = SOL_UDP;
  segment->cmsg_type = UDP_SEGMENT;
  segment->cmsg_len = CMSG_LEN(sizeof size);
  std::memcpy(CMSG_DATA(segment), &size, sizeof size);
  const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    return std::unexpected(last_error());
  }
  return count;
}

bool enable_udp_gro(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

UdpOffload udp_offload_support() {
  static const UdpOffload support = [] {
    UdpOffload found;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // A segment size of 0 asks for nothing but is refused by a system without segmentation.
      const int none = 0;
      found.segment = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &none, sizeof none) == 0;
      found.receive = enable_udp_gro(fd);
      ::close(fd);
    }
    QLOG(debug, "qurel::links::udp", "UDP segmentation offload {}, receive offload {}",
         found.segment ? "available" : "refused: one system call per datagram",
         found.receive ? "available" : "refused: one datagram per receive");
    return found;
  }();
  return support;
}

QResult<std::uint16_t> enable_pktinfo(asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  const asio::ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec) {
    return std::unexpected(QError(ec.message()));
  }
  const int on = 1;
  const bool v6 = local.address().is_v6();
  const int rc = v6 ? ::setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                    : ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (rc != 0) {
    return std::unexpected(QError(last_error().message()));
  }
  return local.port();
}

std::expected<RecvWithDst, std::error_code> recv_with_dst_inner(int fd, std::uint16_t port,
                                                                 std::span<std::uint8_t> buffer) {
  alignas(sockaddr_storage) std::uint8_t name[kNameSize] = {};
  alignas(cmsghdr) std::uint8_t control[kControlSize] = {};
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_name = name;
  msg.msg_namelen = sizeof name;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_TRUNC: the result is the datagram's own size, even past the buffer.
  const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    return std::unexpected(last_error());
  }
  return received_of(msg, static_cast<std::size_t>(n), buffer.size(), port);
}

std::expected<std::size_t, std::error_code> recv_batch_with_dst(int fd, std::uint16_t port,
                                                                std::span<const UdpBatchSlot> slots,
                                                                std::span<RecvWithDst> out) {
  const std::size_t count = std::min({slots.size(), out.size(), kUdpBatchMax});
  alignas(sockaddr_storage) std::uint8_t names[kUdpBatchMax][kNameSize];
  alignas(cmsghdr) std::uint8_t controls[kUdpBatchMax][kControlSize];
  iovec iovs[kUdpBatchMax][2];
  mmsghdr msgs[kUdpBatchMax];
  for (std::size_t i = 0; i < count; ++i) {
    iovs[i][0] = iovec{slots[i].primary.data(), slots[i].primary.size()};
    iovs[i][1] = iovec{slots[i].overflow.data(), slots[i].overflow.size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = names[i];
    msgs[i].msg_hdr.msg_namelen = kNameSize;
    msgs[i].msg_hdr.msg_iov = iovs[i];
    msgs[i].msg_hdr.msg_iovlen = slots[i].overflow.empty() ? 1 : 2;
    msgs[i].msg_hdr.msg_control = controls[i];
    msgs[i].msg_hdr.msg_controllen = kControlSize;
  }
  // MSG_TRUNC: each length is the datagram's own size, even past its slot.
  const int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0) {
    return std::unexpected(last_error());
  }
  for (int i = 0; i < n; ++i) {
    const UdpBatchSlot& slot = slots[static_cast<std::size_t>(i)];
    auto received = received_of(msgs[i].msg_hdr, msgs[i].msg_len, slot.primary.size() + slot.overflow.size(), port);
    if (!received) {
      return std::unexpected(received.error());
    }
    out[static_cast<std::size_t>(i)] = std::move(*received);
  }
  return static_cast<std::size_t>(n);
}

asio::awaitable<std::expected<RecvWithDst, std::error_code>> recv_with_dst(asio::ip::udp::socket& socket,
                                                                           std::uint16_t port,
                                                                           std::span<std::uint8_t> buffer,
                                                                           DescriptorWaits* waits) {
  for (;;) {
    auto received = recv_with_dst_inner(socket.native_handle(), port, buffer);
    if (received ? !drop_if_truncated(*received, buffer.size()) : !is_would_block(received.error())) {
      co_return received;
    }
    // Nothing queued, or a datagram dropped: the wait also gives the executor a turn, so a
    // flood of datagrams too long holds up nobody.
    boost::system::error_code ec;
    if (waits != nullptr) {
      ec = co_await waits->wait(asio::socket_base::wait_read);
    } else {
      std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    }
    if (ec) {
      co_return std::unexpected(std::error_code(ec));
    }
  }
}

QResult<PktInfoUdpSocket> PktInfoUdpSocket::create(std::shared_ptr<asio::ip::udp::socket> socket) {
  boost::system::error_code ec;
  const asio::ip::udp::endpoint local = socket->local_endpoint(ec);
  if (ec) {
    return std::unexpected(QError(ec.message()));
  }
  const std::uint16_t port = QTRY(enable_pktinfo(*socket));
  return PktInfoUdpSocket(SocketAddr::from(local), std::move(socket), port);
}

UdpReceived PktInfoUdpSocket::with_local(const RecvWithDst& received) const {
  SocketAddr local = local_addr_;
  if (local.ip.is_unspecified() && received.dst) {
    local = *received.dst;
  }
  return UdpReceived{received.length, received.peer, local, received.segment_size};
}

asio::awaitable<QResult<UdpReceived>> PktInfoUdpSocket::receive(std::span<std::uint8_t> buffer) {
  auto received = co_await recv_with_dst(*socket_, port_, buffer);
  if (!received) {
    co_return std::unexpected(QError(received.error().message()));
  }
  co_return with_local(*received);
}

std::expected<UdpReceived, std::error_code> PktInfoUdpSocket::try_receive(std::span<std::uint8_t> buffer) {
  auto received = recv_with_dst_inner(socket_->native_handle(), port_, buffer);
  if (!received) {
    return std::unexpected(received.error());
  }
  if (drop_if_truncated(*received, buffer.size())) {
    return std::unexpected(std::make_error_code(std::errc::operation_would_block));
  }
  return with_local(*received);
}

asio::awaitable<std::error_code> PktInfoUdpSocket::wait_readable() {
  auto [ec] = co_await socket_->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return std::error_code(ec);
}

std::expected<std::size_t, std::error_code> PktInfoUdpSocket::try_receive_batch(
    std::span<const UdpBatchSlot> slots, std::span<std::optional<UdpReceived>> out) {
  std::array<RecvWithDst, kUdpBatchMax> received;
  const std::size_t count = std::min({slots.size(), out.size(), kUdpBatchMax});
  auto n = recv_batch_with_dst(socket_->native_handle(), port_, slots.first(count), std::span(received).first(count));
  if (!n) {
    return std::unexpected(n.error());
  }
  for (std::size_t i = 0; i < *n; ++i) {
    const std::size_t capacity = slots[i].primary.size() + slots[i].overflow.size();
    out[i] = drop_if_truncated(received[i], capacity) ? std::nullopt : std::optional(with_local(received[i]));
  }
  return *n;
}

}  // namespace qurel::links
