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

class DescriptorWaits;

struct RecvWithDst {
  // The datagram's own size, even when it did not fit the buffer.
  std::size_t length = 0;
  SocketAddr peer;
  // The datagram's destination, when the system attached one.
  std::optional<SocketAddr> dst;
  // Longer than the buffer: only the buffer's worth of it was received.
  bool truncated = false;
  // On a socket with receive offload on (enable_udp_gro): the size of each datagram the
  // system joined into this one (the last may be shorter); 0 when it is one datagram.
  std::size_t segment_size = 0;
};

// The local port, once the socket reports destinations. Error: the system error.
QResult<std::uint16_t> enable_pktinfo(asio::ip::udp::socket& socket);

// One non-blocking receive (MSG_DONTWAIT) into `buffer`; the destination carries `port`. A
// datagram longer than the buffer is cut and reported as truncated. Errors: the system error
// (would_block when none is queued).
std::expected<RecvWithDst, std::error_code> recv_with_dst_inner(int fd, std::uint16_t port,
                                                                 std::span<std::uint8_t> buffer);

// Where the bytes of one datagram of a batch go: its first bytes into `primary`, the rest of a
// longer one into `overflow` (which may be empty).
struct UdpBatchSlot {
  std::span<std::uint8_t> primary;
  std::span<std::uint8_t> overflow;
};

// The most datagrams one batch takes.
inline constexpr std::size_t kUdpBatchMax = 32;

// Up to `slots.size()` (at most kUdpBatchMax) queued datagrams in one non-blocking system call
// (recvmmsg), each with its peer and destination; datagram i into slots[i], described by
// out[i] (its length is its own size, and a datagram longer than its slot is marked
// truncated). Returns how many came. Errors: the system error (would_block when none is
// queued).
std::expected<std::size_t, std::error_code> recv_batch_with_dst(int fd, std::uint16_t port,
                                                                std::span<const UdpBatchSlot> slots,
                                                                std::span<RecvWithDst> out);

// True for a datagram that did not fit its buffers, which is then dropped with a debug log
// naming its source and size (a cut one would hand a corrupted batch upward).
bool drop_if_truncated(const RecvWithDst& received, std::size_t capacity);

// Waits until the socket is readable and receives, waiting again on would_block. A datagram
// longer than `buffer` is never returned: it is dropped with a debug log naming its source and
// size, and the next one is awaited. Works on any UDP socket (without packet information the
// destination stays empty). Cancellation: throws operation_aborted. Errors: the system error.
// `waits` (when given): the waits go through it, on a registration of the socket with the
// reader's own context, instead of through the socket's reactor, which may be another worker's.
asio::awaitable<std::expected<RecvWithDst, std::error_code>> recv_with_dst(asio::ip::udp::socket& socket,
                                                                           std::uint16_t port,
                                                                           std::span<std::uint8_t> buffer,
                                                                           DescriptorWaits* waits = nullptr);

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

// Segmentation offload (UDP_SEGMENT): a run of datagrams to one destination leaves in one
// system call and crosses the stack as one; receive offload (UDP_GRO): datagrams of one flow
// arrive joined, split again by the receiver at the segment size the system reports.
struct UdpOffload {
  bool segment = false;
  bool receive = false;
};

// What this system's UDP offers, asked once of a throwaway socket (later calls return the
// first answer); logged once at debug level.
UdpOffload udp_offload_support();

// Turns receive offload on for `fd`. False when the system refuses it.
bool enable_udp_gro(int fd);

// The most datagrams one segmented send takes.
inline constexpr std::size_t kUdpSegmentsMax = 64;

// As send_batch_from, but as one segmented datagram (UDP_SEGMENT): `datagrams` (at most
// kUdpSegmentsMax, together at most 65,000 bytes) of the size of the first, the last one
// possibly shorter. All or none leave. Returns how many were sent, or the system error
// (would_block when the send buffer is full; others when the system refuses segmentation on
// this path).
std::expected<std::size_t, std::error_code> send_segmented_from(int fd,
                                                                std::span<const std::span<const std::uint8_t>> datagrams,
                                                                const std::optional<asio::ip::address>& src,
                                                                const SocketAddr& dst);

struct UdpReceived {
  std::size_t length = 0;
  SocketAddr peer;
  SocketAddr local;
  // As RecvWithDst::segment_size.
  std::size_t segment_size = 0;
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

  // Completes once a datagram is queued. Error: the wait's (a cancellation).
  asio::awaitable<std::error_code> wait_readable();
  // A batch of queued datagrams (recv_batch_with_dst), without waiting, each with its local
  // address: the socket's own when it is bound to a concrete address, else the datagram's
  // destination (the unspecified address when none came). A datagram longer than its slot is
  // dropped (drop_if_truncated): its out[i] is nothing and its slot's buffers are free again.
  // Errors: the system error; would_block when none is queued.
  std::expected<std::size_t, std::error_code> try_receive_batch(std::span<const UdpBatchSlot> slots,
                                                                std::span<std::optional<UdpReceived>> out);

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
