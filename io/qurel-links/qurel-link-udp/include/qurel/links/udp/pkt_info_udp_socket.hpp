// PktInfoUdpSocket: receives datagrams on a listener's UDP socket together with the local
// address each was sent to, which tells apart the local addresses of a socket bound to
// 0.0.0.0 or [::]. It shares the socket with the listener; enable_pktinfo asks the system to
// attach the destination (IP_PKTINFO / IPV6_RECVPKTINFO) to every datagram.
// Thread safety: one receiver at a time; the socket may be written by others meanwhile.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/socket_addr.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace qurel::links {

struct RecvWithDst {
  // The datagram's own size, even when it did not fit the buffer.
  std::size_t length = 0;
  SocketAddr peer;
  // The datagram's destination, when the system attached one.
  std::optional<SocketAddr> dst;
  // Longer than the buffer: only the buffer's worth of it was received.
  bool truncated = false;
};

// The local port, once the socket reports destinations. Error: the system error.
QResult<std::uint16_t> enable_pktinfo(asio::ip::udp::socket& socket);

// One non-blocking receive (MSG_DONTWAIT) into `buffer`; the destination carries `port`. A
// datagram longer than the buffer is cut and reported as truncated. Errors: the system error
// (would_block when none is queued).
std::expected<RecvWithDst, std::error_code> recv_with_dst_inner(int fd, std::uint16_t port,
                                                                 std::span<std::uint8_t> buffer);

// Waits until the socket is readable and receives, waiting again on would_block. A datagram
// longer than `buffer` is never returned: it is dropped with a debug log naming its source and
// size, and the next one is awaited. Works on any UDP socket (without packet information the
// destination stays empty). Cancellation: throws operation_aborted. Errors: the system error.
asio::awaitable<std::expected<RecvWithDst, std::error_code>> recv_with_dst(asio::ip::udp::socket& socket,
                                                                           std::uint16_t port,
                                                                           std::span<std::uint8_t> buffer);

// One datagram to `dst`, without waiting; with `src` as its source address when given (the
// local address a peer dialled, on a socket bound to 0.0.0.0 or [::]). Returns the bytes
// sent or the system error (would_block when the send buffer is full).
std::expected<std::size_t, std::error_code> send_from(int fd, std::span<const std::uint8_t> buffer,
                                                      const std::optional<asio::ip::address>& src,
                                                      const SocketAddr& dst);

// Up to 64 of `datagrams` to `dst` in one system call, as send_from sends one. Returns how
// many were sent from the front (at least one), or the system error of the first.
std::expected<std::size_t, std::error_code> send_batch_from(int fd,
                                                            std::span<const std::span<const std::uint8_t>> datagrams,
                                                            const std::optional<asio::ip::address>& src,
                                                            const SocketAddr& dst);

struct UdpReceived {
  std::size_t length = 0;
  SocketAddr peer;
  SocketAddr local;
};

class PktInfoUdpSocket {
 public:
  // Turns packet information on and reads the local address. Error: the system error.
  static QResult<PktInfoUdpSocket> create(std::shared_ptr<asio::ip::udp::socket> socket);

  // One datagram with its local address: the socket's own when it is bound to a concrete
  // address, else the datagram's destination (the unspecified address when none came). A
  // datagram longer than `buffer` is dropped, as recv_with_dst says. Errors: the system error.
  asio::awaitable<QResult<UdpReceived>> receive(std::span<std::uint8_t> buffer);

  // receive() without waiting. Errors: the system error; would_block when none is queued, and
  // also after dropping a datagram too long for `buffer`, which ends a caller's drain there.
  std::expected<UdpReceived, std::error_code> try_receive(std::span<std::uint8_t> buffer);

  const SocketAddr& local_addr() const { return local_addr_; }

 private:
  PktInfoUdpSocket(SocketAddr local_addr, std::shared_ptr<asio::ip::udp::socket> socket, std::uint16_t port)
      : local_addr_(local_addr), socket_(std::move(socket)), port_(port) {}

  UdpReceived with_local(const RecvWithDst& received) const;

  SocketAddr local_addr_;
  std::shared_ptr<asio::ip::udp::socket> socket_;
  std::uint16_t port_;
};

}  // namespace qurel::links
