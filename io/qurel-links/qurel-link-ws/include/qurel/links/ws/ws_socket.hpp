// WsSocket: the TCP connection under a WebSocket link's stream. Beast ends a WebSocket
// connection through async_teardown, which it finds by argument-dependent lookup on the
// stream's socket type; the link's own version never leaves the connection to the peer's good
// will: after a protocol violation it closes at once, and after a closing handshake it waits for
// the peer to end its side no longer than the closing timeout, then closes.
// The link writes its own frames from the writer's thread, beside Beast, which writes its
// handshake and control frames (Pong, Close) from the link's strand. The wire (WsWire) takes
// the writers in turn, one whole frame each, so frames never interleave; Beast's writes pass
// through it in async_write_some, its closes of the socket in close() and
// beast_close_socket().
// Beast's reads on a pool worker take what is queued without waiting, on the calling thread,
// and wait only when nothing is: through that worker's reactor (DescriptorWaits), so that a
// read never goes through the pool the connection was made on.
// Thread safety: as a TCP socket, touched by the link on its strand only; the wire's members
// may be called from any thread.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/ws/ws_addr.hpp>
#include <qurel/sync/raw_mutex.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>

#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace qurel::links {

class DescriptorWaits;

namespace detail {

// The sending side of one connection, shared by the link's writers and Beast. One writer at a
// time holds it, for a whole frame; the others wait in the order they came.
class WsWire {
 public:
  // Runs once the wire is handed over: `now` when at once, on the caller's thread.
  using Turn = std::move_only_function<void(bool now)>;

  // Beast starts a write whose first byte is `first` (none for an empty one): a new frame
  // when Beast holds no unfinished one. Runs `turn` once the wire is Beast's.
  void enter_beast(std::optional<std::uint8_t> first, Turn turn);
  // Beast's write ended: `frame_ended` unless it took only part of its bytes (Beast writes
  // the rest next, still holding the wire). Beast writes only small frames here (handshake,
  // control frames), which a write that takes all its bytes ends.
  void leave_beast(bool frame_ended);

  // The link's writers: take the wire if free, or run `turn` when it comes.
  bool try_enter_link();
  void enter_link(Turn turn);
  // The link's frame is out, or failed (`broken`: part of it went out, so the connection can
  // only end: it is shut down).
  void leave_link(bool broken);

  // The descriptor the link writes on (-1: none).
  void attach(int fd);
  // Under the wire (held by the link): one non-blocking gathered send; the bytes sent (0 when
  // the socket takes none now) or the error.
  std::expected<std::size_t, boost::system::error_code> send(std::span<const iovec> iov);
  // A duplicate of the descriptor to wait on, owned by the caller, or the error.
  std::expected<int, boost::system::error_code> duplicate();
  // Beast has sent its Close: no frame of the link may follow.
  bool close_sent();

  // Closes `socket` under the wire: never while the link's send runs; a link frame that
  // waits for the socket fails.
  void close(asio::ip::tcp::socket& socket, boost::system::error_code& ec);

 private:
  enum class Owner { None, Beast, Link };
  struct Waiter {
    Owner owner;
    Turn turn;
  };
  // Gives `who` the wire and hands `turn` back, to run once mutex_ is let go; or puts it in
  // line (nothing comes back).
  std::optional<Turn> enter_locked(Owner who, Turn turn) QUREL_REQUIRES(mutex_);
  // The wire's next owner: the turn to run once mutex_ is let go, if one waited.
  std::optional<Turn> hand_over_locked() QUREL_REQUIRES(mutex_);

  sync::RawMutex mutex_;
  Owner owner_ QUREL_GUARDED_BY(mutex_) = Owner::None;
  std::deque<Waiter> waiting_ QUREL_GUARDED_BY(mutex_);
  int fd_ QUREL_GUARDED_BY(mutex_) = -1;
  bool closed_ QUREL_GUARDED_BY(mutex_) = false;
  bool close_sent_ QUREL_GUARDED_BY(mutex_) = false;
};

}  // namespace detail

class WsSocket : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::socket;
  explicit WsSocket(asio::ip::tcp::socket&& socket) : asio::ip::tcp::socket(std::move(socket)) {}

  // Called once a closing handshake has begun (the peer's Close came, or this side sent one):
  // the teardown then lets the peer end its side first, as the protocol asks. Without one, the
  // connection is being failed and closes at once.
  void start_closing_handshake() { closing_handshake_ = true; }
  bool in_closing_handshake() const { return closing_handshake_; }

  // How long the teardown of a closing handshake waits for the peer's end of stream.
  std::chrono::milliseconds closing_timeout() const { return closing_timeout_; }
  void set_closing_timeout(std::chrono::milliseconds timeout) { closing_timeout_ = timeout; }

  const std::shared_ptr<detail::WsWire>& wire() const { return wire_; }

  // Beast's writes: each waits for its turn on the wire.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        // `this->`: clang does not count a call of a member template whose arguments depend on
        // the generic lambda's as a use of the captured `this`, and warns it unused.
        [this](auto handler, const ConstBufferSequence& b) { this->start_write(std::move(handler), b); }, token,
        buffers);
  }

  // Beast's reads: what is queued now, or the wait for it on the handler's own io_context.
  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          ReadBuffers into;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && into.count < into.iov.size();
               ++it) {
            const asio::mutable_buffer piece(*it);
            if (piece.size() > 0) into.iov[into.count++] = iovec{piece.data(), piece.size()};
          }
          const auto executor = asio::get_associated_executor(handler, get_executor());
          if (!reads_here(executor)) {
            asio::ip::tcp::socket::async_read_some(b, std::move(handler));
            return;
          }
          const auto slot = asio::get_associated_cancellation_slot(handler);
          start_read(into, executor, slot,
                     [handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                       std::move(handler)(ec, n);
                     });
        },
        token, buffers);
  }

  void close(boost::system::error_code& ec) {
    close_read_waits();
    if (wire_) {
      wire_->close(*this, ec);
    } else {
      asio::ip::tcp::socket::close(ec);  // moved from
    }
  }
  void close() {
    boost::system::error_code ignored;
    close(ignored);
  }

 private:
  // The pieces of one read's buffer sequence (the first 16 that are not empty).
  struct ReadBuffers {
    std::array<iovec, 16> iov{};
    std::size_t count = 0;
  };
  using ReadDone = std::move_only_function<void(boost::system::error_code, std::size_t)>;
  // Whether a read completing on `executor` is served here: `executor` runs on the calling
  // thread's pool worker, whose reactor then does the waits. Elsewhere (a caller's own
  // io_context, perhaps run by several threads) Asio's own read serves it.
  static bool reads_here(const asio::any_io_executor& executor);
  // Runs the read on `executor`, which `done` completes on; `slot` cancels its wait.
  void start_read(ReadBuffers into, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                  ReadDone done);
  // The duplicates the reads waited on are closed with the socket, which they would keep open.
  void close_read_waits();

  template <class Handler, class ConstBufferSequence>
  void start_write(Handler handler, const ConstBufferSequence& buffers) {
    std::optional<std::uint8_t> first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      if (b.size() > 0) {
        first = *static_cast<const std::uint8_t*>(b.data());
        break;
      }
    }
    const std::size_t size = asio::buffer_size(buffers);
    const auto executor = asio::get_associated_executor(handler, get_executor());
    auto start = [this, buffers, size, handler = std::move(handler)]() mutable {
      const auto ex = asio::get_associated_executor(handler, get_executor());
      const auto slot = asio::get_associated_cancellation_slot(handler);
      asio::ip::tcp::socket::async_write_some(
          buffers, asio::bind_cancellation_slot(
                       slot, asio::bind_executor(ex, [wire = wire_, size, handler = std::move(handler)](
                                                         boost::system::error_code ec, std::size_t n) mutable {
                         wire->leave_beast(ec || n == size);
                         std::move(handler)(ec, n);
                       })));
    };
    wire_->enter_beast(first, [executor, start = std::move(start)](bool now) mutable {
      if (now) {
        start();
      } else {
        asio::post(executor, std::move(start));
      }
    });
  }

  bool closing_handshake_ = false;
  std::chrono::milliseconds closing_timeout_ = WS_HANDSHAKE_TIMEOUT;
  std::shared_ptr<detail::WsWire> wire_ = std::make_shared<detail::WsWire>();
  // Made by the first read that waits.
  std::shared_ptr<DescriptorWaits> read_waits_;
};

// Beast's customisation point for closing the socket (a timed-out or cancelled close): under
// the wire, as every close.
void beast_close_socket(WsSocket& socket);

// Beast's customisation point for ending the connection under a WebSocket stream; completes
// with the error of an unexpected end, success otherwise. Runs on the handler's executor.
// Defined beside the link's operations, the only ones that end a connection: any other user of
// a stream's read or close fails to link instead of silently getting Beast's unbounded wait.
template <class Handler>
void async_teardown(boost::beast::role_type role, WsSocket& socket, Handler&& handler);

}  // namespace qurel::links
