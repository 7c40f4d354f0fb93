// The low-latency transport's tasks: the fixed-rate keep-alive, and the receive task that reads
// framed messages under the peer's lease and dispatches each on the reading thread.
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/codec/transport_codec.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/turn_budget.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/internal/common/low_latency_framing.hpp>
#include <qurel/transport/internal/common/rx_buffer.hpp>
#include <qurel/transport/internal/common/timeout_tracker.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "unicast/lowlatency/transport.hpp"
#include "unicast/universal/link.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kLowlatencyTaskLog = "qurel::transport::unicast::lowlatency";

std::string lowlat_outcome(const QResult<void>& result) {
  return result ? std::string("Ok(())") : fmt::format("Err({})", result.error());
}

// True when `timer` fires first, false when `token` is cancelled first.
asio::awaitable<bool> lowlat_tick(asio::steady_timer& timer, const task::CancellationToken& token) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, timer_ec, token_failure] =
      co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                        asio::co_spawn(executor, token.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)token_failure;  // the token's wait only fails when the timer won and cancelled it
  co_return order[0] == 0 && !timer_ec;
}

// The messages of a byte stream. A read takes what has arrived, as much as the buffer's free
// room holds, and each whole message in it is handed on as a slice of that buffer: a message
// costs no read of its own for its length, and a burst is read in a few reads. A buffer holds
// the longest message with its length; a partial message moves to the front of this buffer
// once no slice holds it any more, else into a fresh one.
// Touched by the one reading task.
class LowlatStream {
 public:
  // `max_len`: the longest message accepted (the link's batch size); the pool's buffers hold it
  // with its length.
  LowlatStream(RxBufferPool& pool, std::size_t max_len) : pool_(pool), max_len_(max_len) {
    QUREL_ASSERT(pool.buffer_size() >= max_len + kLowLatencyLenBytes, "a stream buffer holds the longest message");
  }

  // The bytes of the next message, reading when what was read holds no whole one; `tracker`
  // is reset after every read. Errors: the link's; "{}: end of stream"; a length above
  // `max_len` (low_latency_len's).
  asio::awaitable<QResult<buffers::QSlice>> next(const TransportLinkUnicast& link, const TimeoutTracker& tracker) {
    for (;;) {
      std::size_t needed = kLowLatencyLenBytes;
      if (buffer_ && end_ - pos_ >= kLowLatencyLenBytes) {
        const std::span<const std::uint8_t, kLowLatencyLenBytes> prefix(buffer_->bytes().data() + pos_,
                                                                        kLowLatencyLenBytes);
        QResult<std::size_t> len = low_latency_len(prefix, max_len_);
        if (!len) co_return std::unexpected(std::move(len.error()));
        needed += *len;
        if (end_ - pos_ >= needed) {
          auto slice = buffers::QSlice::make(buffer_, pos_ + kLowLatencyLenBytes, pos_ + needed);
          QUREL_ASSERT(slice.has_value(), "a whole message lies inside what was read");
          pos_ += needed;
          co_return std::move(*slice);
        }
      }
      make_room(needed);
      QResult<std::size_t> n = co_await link.link()->read(buffer_->writable().subspan(end_), kNoPriority);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) co_return std::unexpected(QERR("{}: end of stream", link));
      tracker.reset();
      end_ += *n;
    }
  }

 private:
  // Makes room after the unread bytes for `needed` bytes from their start.
  void make_room(std::size_t needed) {
    const std::size_t partial = buffer_ ? end_ - pos_ : 0;
    if (buffer_ && buffer_.use_count() == 1) {
      // No slice holds it: the partial message moves to the front, so that the next read may
      // fill the whole rest. The fence orders the last holder's reads, before it let go,
      // before these writes.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (pos_ != 0 && partial != 0) std::memmove(buffer_->writable().data(), buffer_->bytes().data() + pos_, partial);
      pos_ = 0;
      end_ = partial;
      return;
    }
    if (buffer_ && pos_ + needed <= buffer_->size()) return;
    std::shared_ptr<RxBuffer> fresh = pool_.take();
    if (partial != 0) std::memcpy(fresh->writable().data(), buffer_->bytes().data() + pos_, partial);
    buffer_ = std::move(fresh);
    pos_ = 0;
    end_ = partial;
  }

  RxBufferPool& pool_;
  const std::size_t max_len_;
  // What was read and not handed on yet: [pos_, end_) of buffer_.
  std::shared_ptr<RxBuffer> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// One datagram, the message, in a buffer of its own; `tracker` is reset after the read.
asio::awaitable<QResult<buffers::QSlice>> lowlat_read_datagram(const TransportLinkUnicast& link, RxBufferPool& pool,
                                                               const TimeoutTracker& tracker) {
  std::shared_ptr<RxBuffer> buffer = pool.take();
  QResult<std::size_t> n = co_await link.link()->read(buffer->writable(), kNoPriority);
  if (!n) co_return std::unexpected(std::move(n.error()));
  tracker.reset();
  auto slice = buffers::QSlice::make(std::move(buffer), 0, *n);
  QUREL_ASSERT(slice.has_value(), "a read never reports more bytes than its buffer holds");
  co_return std::move(*slice);
}

// Reads and dispatches messages until a read or the dispatch fails.
asio::awaitable<QResult<void>> lowlat_read_loop(TransportUnicastLowlatency& transport,
                                                std::shared_ptr<const TransportLinkUnicast> link, RxBufferPool& pool,
                                                const TimeoutTracker& tracker) {
  std::optional<LowlatStream> stream;
  if (link->link()->is_streamed()) stream.emplace(pool, link->config().batch.mtu);
  runtime::TurnBudget budget;
  for (;;) {
    QResult<buffers::QSlice> msg;
    if (stream) {
      auto next = stream->next(*link, tracker);
      msg = co_await std::move(next);
    } else {
      auto next = lowlat_read_datagram(*link, pool, tracker);
      msg = co_await std::move(next);
    }
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    if (auto read = transport.read_messages(std::move(*msg), *link); !read) co_return read;
    if (budget.exhausted()) co_await budget.yield();
  }
}

}  // namespace

QResult<void> TransportUnicastLowlatency::read_messages(buffers::QSlice bytes, const TransportLinkUnicast& link) {
  buffers::QSliceReader reader(bytes);
  while (reader.can_read()) {
    auto msg = codec::read_low_latency(reader);
    if (!msg) return std::unexpected(QERR("{}: decoding error", link));
    QLOG(trace, kLowlatencyTaskLog, "Received: {}", *msg);
    if (auto* network = std::get_if<message::NetworkMessage>(&msg->body)) {
      // A handler's error is its own business: the link goes on.
      (void)trigger_callback(std::move(*network));
    } else if (std::holds_alternative<message::Close>(msg->body)) {
      // The deletion waits for this task: it runs in a task of the manager's set.
      manager_.tasks->spawn_with_rt(runtime::QRuntime::Net,
                                    [](std::shared_ptr<TransportUnicastLowlatency> t) -> asio::awaitable<void> {
                                      co_await t->delete_transport();
                                    }(shared_from_this()));
    }
    // A KeepAlive: the read itself renewed the lease.
  }
  return {};
}

void TransportUnicastLowlatency::on_task_exit(std::string_view task, std::string_view exit,
                                              const QResult<void>& result) {
  QLOG(debug, kLowlatencyTaskLog, "[{}] {} task finished with result {}", manager_.config->qid, task,
       lowlat_outcome(result));
  if (result) return;
  QLOG(debug, kLowlatencyTaskLog, "[{}] <on {} exit> finalizing transport with peer: {}", manager_.config->qid, exit,
       config_.qid);
  manager_.tasks->spawn_with_rt(runtime::QRuntime::Rx,
                                [](std::shared_ptr<TransportUnicastLowlatency> t) -> asio::awaitable<void> {
                                  (void)co_await t->finalize(message::close_reason::kGeneric);
                                }(shared_from_this()));
}

// ---------------------------------------------------------------------------------------------
// Keep-alive

asio::awaitable<QResult<void>> TransportUnicastLowlatency::keepalive_loop(std::chrono::nanoseconds period,
                                                                          task::CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // A fixed rate: each tick is one period after the previous one was due, whatever was sent.
  auto due = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(due);
    if (!co_await lowlat_tick(timer, token)) co_return QResult<void>{};
    due += period;
    // Cancellable while it waits for a stuck writer (delete waits for this task).
    auto beat = keepalive_once();
    try {
      QResult<void> sent = co_await task::race(token, std::move(beat));
      if (!sent) co_return sent;
    } catch (const runtime::TaskAborted&) {
      co_return QResult<void>{};
    }
  }
}

asio::awaitable<QResult<void>> TransportUnicastLowlatency::keepalive_once() {
  static const message::TransportMessageLowLatencyRef kKeepAlive{message::KeepAlive{}};
  auto guard = co_await writer_.lock();
  const auto current = link();
  if (!current) co_return std::unexpected(QError("No link"));
  // A failed keep-alive is not the end: the peer's lease, or our receive task, decides.
  (void)co_await send_with_link(*current, kKeepAlive, *guard);
  co_return QResult<void>{};
}

void TransportUnicastLowlatency::start_keepalive(std::chrono::nanoseconds period) {
  auto body = [](std::shared_ptr<TransportUnicastLowlatency> self, std::chrono::nanoseconds period,
                 task::CancellationToken token) -> asio::awaitable<void> {
    // Named first: g++ 12 destroys a temporary argument of a co_await twice.
    auto loop = self->keepalive_loop(period, std::move(token));
    QResult<void> result = co_await std::move(loop);
    self->on_task_exit("Keepalive", "keepalive", result);
  };
  tasks_.spawn_with_rt(runtime::QRuntime::Tx, body(shared_from_this(), period, tasks_.get_cancellation_token()));
}

// ---------------------------------------------------------------------------------------------
// Receive

asio::awaitable<QResult<void>> TransportUnicastLowlatency::rx_task(std::chrono::nanoseconds lease,
                                                                   const runtime::LoopPlacement& placement) {
  const auto current = link();
  QUREL_ASSERT(current != nullptr, "the receive task starts after add_link filled the slot");
  const std::string rx_text = current->rx().to_string();
  const std::uint16_t mtu = current->config().batch.mtu;
  // A buffer of a stream also holds a message's length.
  const std::size_t buffer_size = current->link()->is_streamed() ? std::size_t{mtu} + kLowLatencyLenBytes : mtu;
  RxBufferPool pool(rx_buffer_count(manager_.config->rx_buffer_size, mtu, rx_text), buffer_size);
  TimeoutTracker tracker = TimeoutTracker::create(placement, lease);
  auto reads = lowlat_read_loop(*this, current, pool, tracker);
  co_return co_await tracker.run_within(std::move(reads), rx_text);
}

void TransportUnicastLowlatency::internal_start_rx(std::chrono::nanoseconds lease) {
  auto body = [](std::shared_ptr<TransportUnicastLowlatency> self, std::chrono::nanoseconds lease,
                 runtime::LoopPlacement placement, task::CancellationToken token) -> asio::awaitable<void> {
    QResult<void> result;
    auto reading = self->rx_task(lease, placement);
    try {
      result = co_await task::race(std::move(token), std::move(reading));
    } catch (const runtime::TaskAborted&) {
      // Cancelled by delete: an end, not a failure.
    }
    self->on_task_exit("Rx", "rx", result);
  };
  // The reading loop and the timer that watches it on one worker, the one holding the fewest loops.
  const runtime::LoopPlacement placement = runtime::place_loop(runtime::QRuntime::Rx);
  tasks_.spawn_with_rt(placement, body(shared_from_this(), lease, placement, tasks_.get_cancellation_token()));
}

}  // namespace qurel::transport
