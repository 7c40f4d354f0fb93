// StreamSocket: the descriptor of one connected stream socket under a link (TCP, TLS, Unix
// stream), owned and in non-blocking mode, with the attempts and waits of its transfers
// (stream_transfer.hpp). Releasing it shuts the sending direction down (the peer reads the end
// of the stream) and closes every descriptor without blocking (a linger set on the socket is
// dropped first, as Asio does).
// DescriptorWaits: the readiness waits on a descriptor owned elsewhere (a StreamSocket's, a
// WebSocket connection's). A wait goes through the reactor of the waiting coroutine's own
// io_context, where a duplicate of the descriptor is registered: the coroutine resumes on a
// thread of its own pool instead of being handed over from another pool's reactor. The
// reader's registration stays between its waits (it waits for nearly every batch); a write
// waits rarely (a full send buffer) and its registration goes with the wait, so that incoming
// traffic never wakes the writer's pool. A registration is closed when its io_context goes
// (before the reactor it depends on), so the descriptor may outlive the executors of those
// that waited on it; a later wait there makes a new one.
// Thread safety: one reader and one writer may transfer and wait at once, from any executors.
#pragma once

#include <qurel/links/stream_transfer.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace qurel::links {

namespace detail {
struct StreamRegistration;
}  // namespace detail

class DescriptorWaits {
 public:
  // `fd` stays its owner's; -1: every wait fails with "Bad file descriptor".
  explicit DescriptorWaits(int fd) : fd_(fd) {}
  ~DescriptorWaits();
  DescriptorWaits(const DescriptorWaits&) = delete;
  DescriptorWaits& operator=(const DescriptorWaits&) = delete;

  // Completes once the descriptor is ready for `what`. Error: the wait's (a cancellation), or
  // "Bad file descriptor" after close().
  asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type what);
  // Ends the waits in flight with operation_aborted.
  void cancel();
  // Drops the reader's registration (a handshake done, say, on another pool than the one that
  // will read); no read wait may be in flight.
  void drop_read_registration();
  // Closes every registration, so that no duplicate keeps the connection open once its owner
  // closes the descriptor; waits in flight end with operation_aborted, later ones fail.
  void close();

 private:
  const int fd_;
  // cancel() may come from another thread.
  sync::RawMutex mutex_;
  std::shared_ptr<detail::StreamRegistration> reading_ QUREL_GUARDED_BY(mutex_);
  std::shared_ptr<detail::StreamRegistration> writing_ QUREL_GUARDED_BY(mutex_);  // the write wait's, while it waits
  bool closed_ QUREL_GUARDED_BY(mutex_) = false;
};

class StreamSocket final : public StreamIo {
 public:
  // Takes over the descriptor of `socket`, which has no operation in flight. When it cannot
  // be taken (the socket is closed), every transfer fails with "Bad file descriptor".
  template <class Socket>
  explicit StreamSocket(Socket socket) : StreamSocket(take_descriptor(socket)) {}
  // Takes over `fd` (-1: none).
  explicit StreamSocket(int fd);
  ~StreamSocket() override;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  int native_handle() const { return fd_; }

  StreamAttempt try_write(std::span<const std::uint8_t> buffer) override;
  // After a read that took less than it was given (the socket had no more), the next attempt
  // reports would_block without a system call: a transfer then waits, and the wait finds what
  // came since (it asks the reactor to look again, stream_socket.cpp). A reader that waits
  // for each message (a round trip) so makes one receive per message, not two.
  StreamAttempt try_read(std::span<std::uint8_t> buffer) override;
  asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type what) override;
  // Ends the waits in flight with operation_aborted.
  void cancel() { waits_.cancel(); }
  // Drops the reader's registration (DescriptorWaits).
  void drop_read_registration() { waits_.drop_read_registration(); }
  // Shuts the sending direction down; the system error, if any.
  boost::system::error_code shutdown_send();

 private:
  template <class Socket>
  static int take_descriptor(Socket& socket) {
    boost::system::error_code ec;
    const int fd = socket.release(ec);
    return ec ? -1 : fd;
  }

  const int fd_;
  DescriptorWaits waits_{fd_};
  bool drained_ = false;  // the reader's: its last read emptied the socket
};

// Sends every buffer whole, in order, with as few sendmsg calls as the socket allows, waiting
// (as the other transfers do) only when it takes nothing. Errors as stream_write_all's.
asio::awaitable<QResult<void>> stream_write_all_vectored(StreamSocket& socket,
                                                         std::span<const std::span<const std::uint8_t>> buffers,
                                                         const StreamKind& kind, const LinkUnicastTrait& link);

}  // namespace qurel::links
