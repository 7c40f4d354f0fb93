// The transfers of the links over one byte stream (TCP, TLS, Unix stream): one write, the whole
// buffer, one read, a full buffer. Each is first tried on the calling thread without waiting
// and waits for the socket only when it cannot progress: a ready socket costs no thread wake
// and no trip through the executor. StreamIo is what a transfer needs of the stream
// (StreamSocket for a plain socket, stream_socket.hpp).
// A failure becomes "Write error on {kind} link {link}: {system error}" or "Read error on {kind}
// link {link}: {system error}", logged at trace level on the kind's target and returned. End
// of stream: `stream_read` gives 0, now and on every later call, and `stream_read_exact` fails
// with "End of file". An empty buffer is moved at once, without touching the stream.
// Gathered writes go out with one sendmsg per socket-buffer's worth; try-writes never wait.
// Thread safety: as the link's: one reader and one writer at a time; `eof_seen` belongs to the
// reader.
#pragma once

#include <qurel/asio/asio.hpp>
#include <qurel/links/link_unicast_trait.hpp>
#include <qurel/result/result.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace qurel::links {

// The link kind doing the transfers.
struct StreamKind {
  // In the error texts: "TCP", "TLS", "UnixSocketStream".
  std::string_view name;
  // The logger of the trace lines; a string with static storage duration.
  std::string_view log_target;
};

// What one attempt gave: `n` bytes moved, or the error `ec`. would_block: nothing moves before
// the socket is ready for `ready_for`; eof (reads): the end of the stream.
struct StreamAttempt {
  std::size_t n = 0;
  boost::system::error_code ec;
  asio::socket_base::wait_type ready_for = asio::socket_base::wait_read;

  static StreamAttempt moved(std::size_t n) { return {n, {}, asio::socket_base::wait_read}; }
  static StreamAttempt failed(boost::system::error_code ec) { return {0, ec, asio::socket_base::wait_read}; }
  static StreamAttempt blocked(asio::socket_base::wait_type ready_for) {
    return {0, asio::error::would_block, ready_for};
  }
};

// A stream as the transfers drive it. The attempts never wait and are given non-empty buffers.
class StreamIo {
 public:
  virtual ~StreamIo() = default;
  virtual StreamAttempt try_write(std::span<const std::uint8_t> buffer) = 0;
  virtual StreamAttempt try_read(std::span<std::uint8_t> buffer) = 0;
  // Completes once the socket is ready for `what`. Error: the wait's (a cancellation).
  virtual asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type what) = 0;
};

// One non-blocking send / receive on a connected stream socket's descriptor.
StreamAttempt try_send(int fd, std::span<const std::uint8_t> buffer);
StreamAttempt try_recv(int fd, std::span<std::uint8_t> buffer);

// "{Read|Write} error on {kind} link {link}: {system error}", logged at trace level.
QError stream_transfer_error(std::string_view direction, const StreamKind& kind, const LinkUnicastTrait& link,
                             const boost::system::error_code& ec);

asio::awaitable<QResult<std::size_t>> stream_write(StreamIo& io, std::span<const std::uint8_t> buffer,
                                                   const StreamKind& kind, const LinkUnicastTrait& link);
asio::awaitable<QResult<void>> stream_write_all(StreamIo& io, std::span<const std::uint8_t> buffer,
                                                const StreamKind& kind, const LinkUnicastTrait& link);
// `eof_seen` is set once the end of the stream was read; later reads answer 0 (read_exact:
// "End of file") without touching the stream.
asio::awaitable<QResult<std::size_t>> stream_read(StreamIo& io, std::span<std::uint8_t> buffer, bool& eof_seen,
                                                  const StreamKind& kind, const LinkUnicastTrait& link);
asio::awaitable<QResult<void>> stream_read_exact(StreamIo& io, std::span<std::uint8_t> buffer, bool& eof_seen,
                                                 const StreamKind& kind, const LinkUnicastTrait& link);

// The system call of gathered stream writes, replaceable so that tests can count the calls.
using StreamSendmsg = ssize_t (*)(int fd, const msghdr* msg, int flags);
// Installs `sendmsg_fn` (nullptr: the system's sendmsg again); returns the previous one.
StreamSendmsg set_stream_sendmsg(StreamSendmsg sendmsg_fn);

namespace detail {
// One non-blocking gathered send of `iov` (at most IOV_MAX entries used): the bytes sent, 0
// when the socket takes none now, or the system error.
std::expected<std::size_t, boost::system::error_code> send_gathered(int fd, std::span<const iovec> iov);
// Drops the first `n` sent bytes from `iov`: whole entries are skipped, a partly sent one is
// shortened in place.
void consume_iovecs(std::span<iovec>& iov, std::size_t n);
}  // namespace detail

// What the socket takes of `buffer` now (MSG_DONTWAIT): 0 when its send buffer is full.
QResult<std::size_t> stream_try_write(int fd, std::span<const std::uint8_t> buffer, const StreamKind& kind,
                                      const LinkUnicastTrait& link);
// The same for the concatenation of `buffers`, in one sendmsg.
QResult<std::size_t> stream_try_write_vectored(int fd, std::span<const std::span<const std::uint8_t>> buffers,
                                               const StreamKind& kind, const LinkUnicastTrait& link);

}  // namespace qurel::links
