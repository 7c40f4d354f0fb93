// One link of the universal transport: making it, its transmit and receive tasks (the write
// loop with keep-alives and the final flush, the read loop with the lease) and closing it.
#include "unicast/universal/link.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/internal/common/rx_buffer.hpp>
#include <qurel/transport/internal/common/timeout_tracker.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "manager_config.hpp"
#include "unicast/universal/transport.hpp"

// g++ 12 wrongly pairs Asio's aligned frame allocation with its sized delete in coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qurel::transport {

namespace {

constexpr std::string_view kLinkLog = "qurel::transport::unicast::universal::link";

using protocol::Priority;

long long millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// What a writer works with; named (not file-local) because the writer, declared in the
// header, holds them.
namespace universal_writer {

using protocol::Priority;

// The whole consumer or one split queue, as the write loop sees it.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  // What is ready now: a batch, nothing, or "look again in N µs". Never waits.
  virtual StagePull poll() = 0;
  // A wake-up (at most `backoff_micros` when given); false once every producer is gone. A
  // cancelled wait loses nothing: the notification stays for the next one.
  virtual asio::awaitable<bool> wait(std::optional<std::uint32_t> backoff_micros) = 0;
  virtual bool is_disabled() const = 0;
  // Something was pushed since the queue(s) were last found empty.
  virtual bool has_pending() const = 0;
  virtual void refill(WBatch batch, Priority priority) = 0;
  virtual std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline) = 0;
};

class WholeSource final : public BatchSource {
 public:
  explicit WholeSource(TransmissionPipelineConsumer consumer) : consumer_(std::move(consumer)) {}
  StagePull poll() override { return consumer_.stage_pull(); }
  asio::awaitable<bool> wait(std::optional<std::uint32_t> backoff_micros) override {
    return consumer_.wait(backoff_micros);
  }
  bool is_disabled() const override { return consumer_.is_disabled(); }
  bool has_pending() const override { return consumer_.has_pending(); }
  void refill(WBatch batch, Priority priority) override { consumer_.refill(std::move(batch), priority); }
  std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline) override {
    return consumer_.drain(deadline);
  }

 private:
  TransmissionPipelineConsumer consumer_;
};

class SplitSource final : public BatchSource {
 public:
  explicit SplitSource(SplitTransmissionPipelineConsumer consumer) : consumer_(std::move(consumer)) {}
  StagePull poll() override {
    TryPull pulled = consumer_.try_pull();
    if (auto* batch = std::get_if<WBatch>(&pulled)) return PulledBatch{std::move(*batch), consumer_.priority()};
    if (auto* backoff = std::get_if<BackOff>(&pulled)) return *backoff;
    return std::monostate{};
  }
  asio::awaitable<bool> wait(std::optional<std::uint32_t> backoff_micros) override {
    return consumer_.wait(backoff_micros);
  }
  bool is_disabled() const override { return consumer_.is_disabled(); }
  bool has_pending() const override { return consumer_.has_pending(); }
  void refill(WBatch batch, Priority) override { consumer_.refill(std::move(batch)); }
  std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline) override {
    return consumer_.drain(deadline);
  }

 private:
  SplitTransmissionPipelineConsumer consumer_;
};

// The most batches one gathered write carries, and the bytes after which it takes no more: a
// write stuck on a full socket holds what it took, and a more urgent message queued meanwhile
// waits for all of it (a queue holds at most 16 batches of up to 64 KiB).
constexpr std::size_t kMaxGathered = 16;
constexpr std::size_t kMaxGatheredBytes = 256 * 1024;

// The batches one write takes, in pulled order, and the queue each goes back to.
struct HeldBatches {
  std::vector<WBatch> batches;
  std::vector<Priority> priorities;

  HeldBatches() {
    batches.reserve(kMaxGathered);
    priorities.reserve(kMaxGathered);
  }
  void add(PulledBatch pulled) {
    batches.push_back(std::move(pulled.batch));
    priorities.push_back(pulled.priority);
  }
  // Adds what `source` has ready at once, up to kMaxGathered. It never waits: a producer
  // waiting for a free batch holds its queue's current batch (the poll answers back off 0),
  // and only giving back the batches held here frees one for it.
  void gather(BatchSource& source) {
    std::size_t bytes = 0;
    for (const auto& batch : batches) bytes += batch.len();
    while (batches.size() < kMaxGathered && bytes < kMaxGatheredBytes) {
      StagePull more = source.poll();
      auto* batch = std::get_if<PulledBatch>(&more);
      if (batch == nullptr) return;
      bytes += batch->batch.len();
      add(std::move(*batch));
    }
  }
  void refill(BatchSource& source) {
    for (std::size_t i = 0; i < batches.size(); ++i) source.refill(std::move(batches[i]), priorities[i]);
    clear();
  }
  void clear() {
    batches.clear();
    priorities.clear();
  }
  // The finalized bytes of every batch.
  std::size_t finalized_bytes() const {
    std::size_t total = 0;
    for (const auto& batch : batches) total += batch.bytes().size();
    return total;
  }
};

}  // namespace universal_writer

using universal_writer::BatchSource;
using universal_writer::HeldBatches;

// The writer of one write loop's batches (the whole link, or one priority stream), shared by
// the loop and the threads that push: whoever holds the token writes, so bytes of two writes
// never interleave. A pushing thread takes it only when it is idle and never waits with it;
// what it cannot finish at once it hands to the loop together with the token.
class UniversalLinkWriter {
 public:
  enum Token : std::uint8_t { kIdle = 0, kCaller = 1, kLoop = 2, kStopped = 3 };

  UniversalLinkWriter(TransportLinkUnicastTx tx, std::uint8_t priority, std::size_t queue)
      : tx(std::move(tx)), priority(priority), queue(queue) {}

  // Flags work for the token's holder, then takes the token as `as` when it is idle. The
  // flag and the holder's release() form a pair: either the holder sees the flag, or this
  // sees the token idle.
  bool take(Token as) {
    work_.store(true);
    std::uint8_t state = token_.load();
    while (state == kIdle) {
      if (token_.compare_exchange_weak(state, as)) return true;
    }
    return false;
  }
  // The holder, before it looks at the queue: pushes flagged so far are visible to it.
  void clear_work() { (void)work_.exchange(false); }
  // Gives the token back; true when it was taken again for work flagged meanwhile.
  bool release(Token as) {
    token_.store(kIdle);
    if (!work_.load()) return false;
    std::uint8_t idle = kIdle;
    return token_.compare_exchange_strong(idle, as);
  }
  // The holder gives the token to the write loop and wakes it.
  void hand_to_loop(const TransmissionPipelineProducer& pipeline) {
    token_.store(kLoop);
    pipeline.wake(queue);
  }
  Token state() const { return static_cast<Token>(token_.load()); }
  // For the write loop: the token as it is, or taken when idle; kCaller while a pushing
  // thread writes (it never waits, so the loop may just look again).
  Token take_for_loop() {
    std::uint8_t state = token_.load();
    while (state == kIdle) {
      if (token_.compare_exchange_weak(state, kLoop)) return kLoop;
    }
    return static_cast<Token>(state);
  }
  // Nobody writes any more: the loop ended, or a write failed.
  void stop() { token_.store(kStopped); }
  // Starts with the token idle (pushing threads may write) or held by the loop.
  void start(bool caller_writes) { token_.store(caller_writes ? kIdle : kLoop); }

  // Set by start_tx while stopped; then used only by the token's holder.
  std::shared_ptr<BatchSource> source;
  // The link's close: the loop stops waiting, finishes the write in hand (within one
  // keep-alive interval) and flushes. Never an Asio cancellation of the loop: that would
  // throw at the next co_await and drop batches already pulled but not yet written.
  std::optional<task::CancellationToken> closing;
  // One tracker for all writers of the link: dropping any copy of a TimeoutTracker stops it.
  std::shared_ptr<const TimeoutTracker> tracker;
  TransportLinkUnicastTx tx;
  // The batches of the write in progress; after a hand-over, `handed` bytes of them (as
  // finalized) are already written.
  HeldBatches held;
  std::optional<std::size_t> handed;
  // The priority byte of every write; the pipeline queue whose event wakes the loop.
  const std::uint8_t priority;
  const std::size_t queue;

 private:
  std::atomic<std::uint8_t> token_{kStopped};
  std::atomic<bool> work_{false};
};

namespace {

using Token = UniversalLinkWriter::Token;
using universal_writer::SplitSource;
using universal_writer::WholeSource;

// Only the loop that serves the whole link (255) or Control (0) watches its tracker.
bool watches_tracker(std::uint8_t priority) { return static_cast<std::int8_t>(priority) <= 0; }

QError writer_flush_failed(UniversalLinkWriter& w) {
  w.stop();
  return QERR("{}: flush failed after {} ms", w.tx.to_string(), millis(w.tracker->timeout()));
}

// Completes one keep-alive interval after the link's close began.
asio::awaitable<void> writer_give_up_after_close(task::CancellationToken closing, std::chrono::nanoseconds interval) {
  co_await closing.cancelled();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::min<std::chrono::nanoseconds>(interval, std::chrono::hours(24 * 365)));
  co_await timer.async_wait(asio::use_awaitable);
}

// `send` as the write loop runs it: to its end, unless the link's close began and it has not
// finished one interval later (a peer that reads nothing; the error then stops the writer).
asio::awaitable<QResult<void>> writer_send(UniversalLinkWriter& w, asio::awaitable<QResult<void>> send) {
  auto executor = co_await asio::this_coro::executor;
  auto give_up = writer_give_up_after_close(*w.closing, w.tracker->timeout());
  auto [order, send_failure, sent, give_up_failure] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(send), asio::deferred),
                                                        asio::co_spawn(executor, std::move(give_up), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)give_up_failure;  // it only fails when the write won and cancelled it
  if (order[0] != 0) co_return std::unexpected(writer_flush_failed(w));
  if (send_failure) std::rethrow_exception(send_failure);
  co_return std::move(sent);
}

asio::awaitable<QResult<void>> writer_write_held(UniversalLinkWriter& w) {
  // Each co_await in a statement of its own: g++ 12 miscompiles co_await inside ?:.
  QResult<void> sent;
  if (w.held.batches.size() == 1) {
    sent = co_await w.tx.send_batch(w.held.batches[0], w.priority);
  } else {
    sent = co_await w.tx.send_batches(w.held.batches, w.priority);
  }
  co_return sent;
}

// Writes the held batches (one gathered write for several), then gives them back.
asio::awaitable<QResult<void>> writer_send_held(UniversalLinkWriter& w) {
  auto write = writer_write_held(w);
  auto sent = co_await writer_send(w, std::move(write));
  if (!sent) co_return sent;
  w.tracker->reset();
  w.held.refill(*w.source);
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> writer_write_keep_alive(UniversalLinkWriter& w) {
  static const message::TransportMessage kKeepAlive{message::KeepAlive{}};
  auto sent = co_await w.tx.send(kKeepAlive, 0);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return QResult<void>{};
}

asio::awaitable<QResult<void>> writer_send_keep_alive(UniversalLinkWriter& w) {
  auto write = writer_write_keep_alive(w);
  co_return co_await writer_send(w, std::move(write));
}

enum class Woken : std::uint8_t { Ready, KeepAlive, Ended };

// Waits for a wake-up, the tracker's expiry (a loop that watches it) or the link's close.
// Only the wake-up notification is consumed: whichever branch loses, no batch is lost.
asio::awaitable<Woken> writer_wait(UniversalLinkWriter& w) {
  auto executor = co_await asio::this_coro::executor;
  if (watches_tracker(w.priority)) {
    auto [order, wait_failure, woken, expiry_failure, close_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, w.source->wait(std::nullopt), asio::deferred),
            asio::co_spawn(executor, w.tracker->expired(), asio::deferred),
            asio::co_spawn(executor, w.closing->cancelled(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)close_failure;
    if (order[0] == 0) {
      if (wait_failure) std::rethrow_exception(wait_failure);
      co_return woken ? Woken::Ready : Woken::Ended;
    }
    if (order[0] == 1) {
      if (expiry_failure) std::rethrow_exception(expiry_failure);
      co_return Woken::KeepAlive;
    }
    co_return Woken::Ended;
  }
  auto [order, wait_failure, woken, close_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, w.source->wait(std::nullopt), asio::deferred),
          asio::co_spawn(executor, w.closing->cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)close_failure;
  if (order[0] != 0) co_return Woken::Ended;
  if (wait_failure) std::rethrow_exception(wait_failure);
  co_return woken ? Woken::Ready : Woken::Ended;
}

bool writer_closing(const UniversalLinkWriter& w) { return w.source->is_disabled() || w.closing->is_cancelled(); }

// The writer's loop while pushing threads do not write: sends ready batches until the
// pipeline or the link closes (success) or a write fails (that error). A loop that watches
// the tracker sends a KeepAlive each time it expires. Each turn writes, in one gathered write,
// the batch ready first and those ready after it, and gives them back before it waits again.
asio::awaitable<QResult<void>> write_loop(UniversalLinkWriter& w) {
  BatchSource& source = *w.source;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (writer_closing(w)) co_return QResult<void>{};
    StagePull ready = source.poll();
    if (auto* batch = std::get_if<PulledBatch>(&ready)) {
      w.held.add(std::move(*batch));
      w.held.gather(source);
      auto sent = co_await writer_send_held(w);
      if (!sent) co_return sent;
      continue;
    }
    if (auto* backoff = std::get_if<BackOff>(&ready)) {
      // Producers are still filling the batch: look again after a short wait.
      co_await asio::post(executor, asio::use_awaitable);
      if (!co_await source.wait(backoff->micros)) co_return QResult<void>{};
      continue;
    }
    const Woken woken = co_await writer_wait(w);
    if (woken == Woken::Ended) co_return QResult<void>{};
    if (woken == Woken::KeepAlive) {
      auto sent = co_await writer_send_keep_alive(w);
      if (!sent) co_return sent;
    }
  }
}

// The loop holding the token: first the rest of what a pushing thread handed over, then every
// batch until the queue is empty, waiting only for producers still filling a batch. True when
// the token was given back; false when the pipeline closed (the token is kept for the flush).
asio::awaitable<QResult<bool>> writer_serve(UniversalLinkWriter& w) {
  auto executor = co_await asio::this_coro::executor;
  if (w.handed) {
    const std::size_t from = *w.handed;
    w.handed.reset();
    auto rest_op = w.tx.send_finalized_rest(w.held.batches, from, w.priority);
    auto rest = co_await writer_send(w, std::move(rest_op));
    if (!rest) co_return std::unexpected(std::move(rest.error()));
    w.tracker->reset();
    w.held.refill(*w.source);
  }
  for (;;) {
    if (writer_closing(w)) co_return false;
    w.clear_work();
    StagePull ready = w.source->poll();
    if (auto* batch = std::get_if<PulledBatch>(&ready)) {
      w.held.add(std::move(*batch));
      w.held.gather(*w.source);
      auto sent = co_await writer_send_held(w);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      continue;
    }
    if (auto* backoff = std::get_if<BackOff>(&ready)) {
      co_await asio::post(executor, asio::use_awaitable);
      if (!co_await w.source->wait(backoff->micros)) co_return false;
      continue;
    }
    if (!w.release(Token::kLoop)) co_return true;
  }
}

// The writer's loop while pushing threads write: idle until a batch is left for it (a pushing
// thread hands it over, or a producer is about to wait for a free batch), then the writer
// until the queue is empty. Ends as write_loop does.
asio::awaitable<QResult<void>> writer_handed_loop(UniversalLinkWriter& w) {
  bool owner = w.take(Token::kLoop);  // batches queued before the start
  for (;;) {
    if (owner) {
      auto served = co_await writer_serve(w);
      if (!served) co_return std::unexpected(std::move(served.error()));
      if (!*served) co_return QResult<void>{};
    }
    const Woken woken = co_await writer_wait(w);
    if (woken == Woken::Ended || w.source->is_disabled()) co_return QResult<void>{};
    // A pushing thread that holds the token is writing: its write resets the tracker too.
    owner = w.state() == Token::kLoop || w.take(Token::kLoop);
    if (woken == Woken::KeepAlive && owner) {
      auto sent = co_await writer_send_keep_alive(w);
      if (!sent) co_return sent;
    }
  }
}

// The flush writes as the loop: it waits for a pushing thread still writing to finish. False
// when a failed write stopped the writer (nothing is flushed then).
asio::awaitable<bool> writer_own_for_flush(UniversalLinkWriter& w) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const Token state = w.take_for_loop();
    if (state == Token::kLoop) co_return true;
    if (state == Token::kStopped) co_return false;
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// The write loop until the link's close begins or the pipeline closes, then the flush of
// what is left (each batch within one keep-alive interval). A failed loop does not flush.
asio::awaitable<QResult<void>> tx_loop_and_flush(std::shared_ptr<UniversalLinkWriter> w, bool caller_writes) {
  const std::chrono::nanoseconds interval = w->tracker->timeout();
  QResult<void> result;
  if (caller_writes) {
    result = co_await writer_handed_loop(*w);
  } else {
    result = co_await write_loop(*w);
  }
  if (!result) {
    w->stop();
    w->held.clear();  // the failed write's batches are freed, not flushed
    co_return result;
  }
  if (!co_await writer_own_for_flush(*w)) co_return QResult<void>{};
  const auto flush_failed = [&] { return std::unexpected(writer_flush_failed(*w)); };
  if (w->handed) {
    // The rest of a batch a pushing thread began: the peer would not understand it otherwise.
    const std::size_t from = *w->handed;
    w->handed.reset();
    auto rest_op = w->tx.send_finalized_rest(w->held.batches, from, w->priority);
    auto rest = co_await task::within(std::move(rest_op), interval);
    if (!rest) co_return flush_failed();
    if (!*rest) {
      w->stop();
      co_return std::move(*rest);
    }
  }
  // Only batches a pushing thread handed over can be held here, and they are written now.
  w->held.clear();
  for (auto& pulled : w->source->drain(std::chrono::steady_clock::now() + interval)) {
    auto op = w->tx.send_batch(pulled.batch, w->priority);
    auto sent = co_await task::within(std::move(op), interval);
    if (!sent) co_return flush_failed();
    if (!*sent) {
      w->stop();
      co_return std::move(*sent);
    }
  }
  w->stop();
  co_return QResult<void>{};
}

// The result of the first of a link's loops to end. Each loop runs as a task of its own and
// reports here; the others are not stopped by it (they end on the link's token, which the
// removal's close cancels), so a loop that ends first never cuts another's flush short.
class FirstResult {
 public:
  FirstResult() {
    auto [n, w] = sync::event::make();
    ended_.emplace(std::move(n));
    waiter_.emplace(std::move(w));
  }
  void report(QResult<void> result) {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = std::move(result);
    (void)ended_->notify();
  }
  // Cancellation: safe (the result stays).
  asio::awaitable<QResult<void>> wait() const {
    (void)co_await waiter_->wait_async();
    std::lock_guard lock(mutex_);
    co_return *result_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<QResult<void>> result_;
  std::optional<sync::event::Notifier> ended_;
  std::optional<sync::event::Waiter> waiter_;
};

asio::awaitable<void> report_loop(std::shared_ptr<FirstResult> first, asio::awaitable<QResult<void>> loop) {
  std::optional<QResult<void>> result;
  try {
    result = co_await std::move(loop);
  } catch (...) {
  }
  QUREL_ASSERT(result.has_value(), "a loop of a link never ends abnormally");
  first->report(std::move(*result));
}

asio::awaitable<QResult<void>> read_batches(TransportLinkUnicastRx& rx, TransportUnicastUniversal& transport,
                                            const links::Link& descriptor, const TimeoutTracker& tracker,
                                            RxBufferPool& pool, std::uint8_t priority) {
  const RxBufferFactory factory = pool.factory();
  for (;;) {
    auto batch = co_await rx.recv_batch(factory, priority);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    tracker.reset();
    auto read = transport.read_messages(*batch, descriptor);
    if (!read) co_return read;
  }
}

// Reads and delivers batches until a read or the receive path fails; a loop that watches the
// tracker also ends when nothing arrived for a whole lease.
asio::awaitable<QResult<void>> read_loop(TransportLinkUnicastRx rx, std::shared_ptr<TransportUnicastUniversal> transport,
                                         links::Link descriptor, TimeoutTracker tracker,
                                         std::shared_ptr<RxBufferPool> pool, std::uint8_t priority) {
  if (!watches_tracker(priority)) co_return co_await read_batches(rx, *transport, descriptor, tracker, *pool, priority);
  auto reads = read_batches(rx, *transport, descriptor, tracker, *pool, priority);
  const std::string what = rx.to_string();
  co_return co_await tracker.run_within(std::move(reads), what);
}

// `loop` until `token` is cancelled: its error, or success once cancelled.
asio::awaitable<QResult<void>> read_until_cancelled(task::CancellationToken token, asio::awaitable<QResult<void>> loop) {
  try {
    co_return co_await task::race(std::move(token), std::move(loop));
  } catch (const runtime::TaskAborted&) {
  }
  co_return QResult<void>{};
}

}  // namespace

std::size_t rx_buffer_count(std::size_t buffer_size, std::uint16_t mtu, std::string_view link) {
  if (buffer_size < mtu) {
    QLOG(debug, kLinkLog,
         "RX configured buffer of {} bytes is too small for {} that has an MTU of {} bytes. Defaulting to {} bytes for "
         "RX buffer.",
         buffer_size, link, mtu, mtu);
    return 1;
  }
  return buffer_size / std::max<std::size_t>(mtu, 1);
}

std::pair<std::shared_ptr<TransportLinkUnicastUniversal>, TransmissionPipelineConsumer>
TransportLinkUnicastUniversal::create(const TransportManagerConfig& config, TransportLinkUnicast link,
                                      std::span<const TransportPriorityTx> priority_tx) {
  QUREL_ASSERT(!priority_tx.empty(), "a transport has at least one transmit state");
  const bool per_queue = link.link()->supports_priorities();
  auto [producer, consumer] = TransmissionPipeline::make(config.pipeline_conf(link.config().batch), priority_tx, per_queue);
  std::vector<sync::event::Notifier> notifiers;
  std::vector<sync::event::Waiter> waiters;
  for (std::size_t i = 0; i < protocol::kPriorityCount; ++i) {
    auto [n, w] = sync::event::make();
    (void)n.notify();  // each turn starts free
    notifiers.push_back(std::move(n));
    waiters.push_back(std::move(w));
  }
  // One writer per write loop: the whole link, or each priority stream.
  std::vector<std::shared_ptr<UniversalLinkWriter>> writers;
  if (!per_queue) {
    writers.push_back(std::make_shared<UniversalLinkWriter>(link.tx(), kNoPriority, 0));
  } else {
    for (std::size_t i = 0; i < producer.queue_count(); ++i) {
      writers.push_back(std::make_shared<UniversalLinkWriter>(link.tx(), static_cast<std::uint8_t>(i), i));
    }
  }
  return {std::shared_ptr<TransportLinkUnicastUniversal>(new TransportLinkUnicastUniversal(
              std::move(link), std::move(producer), std::move(notifiers), std::move(waiters), std::move(writers),
              config.caller_writes)),
          std::move(consumer)};
}

TransportLinkUnicastUniversal::TransportLinkUnicastUniversal(TransportLinkUnicast link,
                                                             TransmissionPipelineProducer pipeline,
                                                             std::vector<sync::event::Notifier> notifiers,
                                                             std::vector<sync::event::Waiter> waiters,
                                                             std::vector<std::shared_ptr<UniversalLinkWriter>> writers,
                                                             bool caller_writes)
    : link_(std::move(link)),
      pipeline_(std::move(pipeline)),
      notifiers_(std::move(notifiers)),
      waiters_(std::move(waiters)),
      writers_(std::move(writers)),
      caller_writes_(caller_writes) {}

TransportLinkUnicastUniversal::~TransportLinkUnicastUniversal() = default;

const sync::event::Notifier& TransportLinkUnicastUniversal::turn_notifier(Priority p) const {
  return notifiers_[static_cast<std::size_t>(p)];
}
const sync::event::Waiter& TransportLinkUnicastUniversal::turn_waiter(Priority p) const {
  return waiters_[static_cast<std::size_t>(p)];
}

links::Link TransportLinkUnicastUniversal::descriptor() const {
  return links::Link::new_unicast(link_.link(), link_.config().priorities, link_.config().reliability);
}

asio::awaitable<QResult<void>> TransportLinkUnicastUniversal::close() {
  QLOG(trace, kLinkLog, "{}: closing", to_string());
  co_await tasks_.terminate_all_async();
  pipeline_.disable();
  co_return co_await link_.close(std::nullopt);
}

namespace {

// Has the link removed by a task of the transport's outer set: the removal closes the link,
// which waits for the link's own tasks, this one among them.
void remove_after_failure(const std::shared_ptr<TransportUnicastUniversal>& transport, links::Link link,
                          runtime::QRuntime pool) {
  transport->manager().tasks->spawn_with_rt(
      pool, [](std::shared_ptr<TransportUnicastUniversal> t, links::Link l) -> asio::awaitable<void> {
        (void)co_await t->del_link(std::move(l));
      }(transport, std::move(link)));
}

}  // namespace

void TransportLinkUnicastUniversal::run_loops(const std::shared_ptr<TransportUnicastUniversal>& transport,
                                              std::vector<asio::awaitable<QResult<void>>> loops,
                                              TimeoutTracker tracker, runtime::QRuntime pool,
                                              runtime::QRuntime removal, bool tx) {
  auto first = std::make_shared<FirstResult>();
  // A single loop runs in the waiting task itself; per-priority loops each in a task of its own.
  std::optional<asio::awaitable<QResult<void>>> only;
  if (loops.size() == 1) {
    only.emplace(std::move(loops[0]));
  } else {
    for (auto& loop : loops) tasks_.spawn_with_rt(pool, report_loop(first, std::move(loop)));
  }
  auto body = [](std::shared_ptr<FirstResult> first, std::optional<asio::awaitable<QResult<void>>> only,
                 std::shared_ptr<TransportUnicastUniversal> transport, links::Link descriptor,
                 TimeoutTracker tracker, runtime::QRuntime removal, bool tx) -> asio::awaitable<void> {
    // Holds a copy of the loops' tracker until the first loop ends: dropping the last
    // copies stops its timer.
    (void)tracker;
    QResult<void> result;
    if (only) {
      result = co_await std::move(*only);
    } else {
      result = co_await first->wait();
    }
    if (!result) {
      if (tx) {
        QLOG(debug, kLinkLog, "TX task failed: {}", result.error());
      } else {
        QLOG(debug, kLinkLog, "RX task failed: {}", result.error());
      }
      remove_after_failure(transport, std::move(descriptor), removal);
    }
  };
  tasks_.spawn_with_rt(pool, body(std::move(first), std::move(only), transport, descriptor(), std::move(tracker),
                                  removal, tx));
}

void TransportLinkUnicastUniversal::start_tx(const std::shared_ptr<TransportUnicastUniversal>& transport,
                                             TransmissionPipelineConsumer consumer,
                                             std::chrono::nanoseconds keep_alive) {
  // The writers are stopped until here: nobody else touches them yet.
  auto tracker = std::make_shared<const TimeoutTracker>(TimeoutTracker::create(runtime::QRuntime::Tx, keep_alive));
  if (writers_.size() == 1 && !link_.link()->supports_priorities()) {
    writers_[0]->source = std::make_shared<WholeSource>(std::move(consumer));
  } else {
    auto splits = std::move(consumer).split();
    QUREL_ASSERT(splits.size() == writers_.size(), "a link has one writer per priority stream");
    for (std::size_t i = 0; i < splits.size(); ++i) writers_[i]->source = std::make_shared<SplitSource>(std::move(splits[i]));
  }
  const task::CancellationToken closing = tasks_.get_cancellation_token();
  for (const auto& w : writers_) {
    w->tracker = tracker;
    w->closing = closing;
    w->start(caller_writes_);
  }
  std::vector<asio::awaitable<QResult<void>>> loops;
  for (const auto& w : writers_) loops.push_back(tx_loop_and_flush(w, caller_writes_));
  // The loops' copy of the tracker: dropping it when the first loop ends stops the timer.
  TimeoutTracker loops_tracker = *tracker;
  run_loops(transport, std::move(loops), std::move(loops_tracker), runtime::QRuntime::Tx, runtime::QRuntime::Net,
            true);
}

void TransportLinkUnicastUniversal::write_from_caller(Priority priority, TransportUnicastUniversal& transport) const {
  if (!caller_writes_) return;
  UniversalLinkWriter& w = *writers_[writers_.size() == 1 ? 0 : static_cast<std::size_t>(priority)];
  if (!w.take(Token::kCaller)) return;  // the holder sees the flagged work
  bool wrote = false;
  for (;;) {
    w.clear_work();
    if (wrote) {
      // Pushed while this thread wrote (or more than one write takes): the write loop's.
      if (w.source->has_pending()) {
        w.hand_to_loop(pipeline_);
        return;
      }
      if (w.release(Token::kCaller)) continue;
      return;
    }
    StagePull ready = w.source->poll();
    auto* batch = std::get_if<PulledBatch>(&ready);
    if (batch == nullptr) {
      // Back off: producers are still filling the batch, which only a wait can see through.
      if (std::holds_alternative<BackOff>(ready)) {
        w.hand_to_loop(pipeline_);
        return;
      }
      if (w.release(Token::kCaller)) continue;
      return;
    }
    w.held.add(std::move(*batch));
    w.held.gather(*w.source);
    QResult<std::size_t> written = w.tx.try_send_batches(w.held.batches, w.priority);
    if (!written) {
      // As a failed write loop: nobody writes on this link again, and it is removed.
      w.held.clear();
      w.stop();
      QLOG(debug, kLinkLog, "TX task failed: {}", written.error());
      remove_after_failure(transport.shared_from_this(), descriptor(), runtime::QRuntime::Net);
      return;
    }
    if (*written < w.held.finalized_bytes()) {
      // The socket is full: the rest goes first when the loop takes over.
      w.handed = *written;
      w.hand_to_loop(pipeline_);
      return;
    }
    w.tracker->reset();
    w.held.refill(*w.source);
    wrote = true;
  }
}

void TransportLinkUnicastUniversal::start_rx(const std::shared_ptr<TransportUnicastUniversal>& transport,
                                             std::chrono::nanoseconds lease) {
  auto token = tasks_.get_cancellation_token();
  const std::uint16_t mtu = link_.config().batch.mtu;
  const std::size_t count = rx_buffer_count(transport->manager().config->rx_buffer_size, mtu, link_.rx().to_string());
  auto pool = std::make_shared<RxBufferPool>(count, mtu);
  TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Rx, lease);
  const links::Link link = descriptor();
  std::vector<asio::awaitable<QResult<void>>> loops;
  if (!link_.link()->supports_priorities()) {
    loops.push_back(read_until_cancelled(token, read_loop(link_.rx(), transport, link, tracker, pool, kNoPriority)));
  } else {
    for (auto p : protocol::kAllPriorities) {
      loops.push_back(read_until_cancelled(
          token, read_loop(link_.rx(), transport, link, tracker, pool, static_cast<std::uint8_t>(p))));
    }
  }
  run_loops(transport, std::move(loops), std::move(tracker), runtime::QRuntime::Rx, runtime::QRuntime::Rx, false);
}

}  // namespace qurel::transport
