// The writer of a universal transport's link: the write loop with its keep-alives, the caller
// path and the final flush.
#include "unicast/universal/link_writer.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/turn_budget.hpp>
#include <qurel/task/race.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "unicast/universal/link.hpp"

namespace qurel::transport {

namespace universal_writer {

class WholeSource final : public BatchSource {
 public:
  explicit WholeSource(TransmissionPipelineConsumer consumer) : consumer_(std::move(consumer)) {}
  StagePull poll() override { return consumer_.stage_pull(); }
  asio::awaitable<bool> wait(std::optional<std::uint32_t> backoff_micros) override {
    return consumer_.wait(backoff_micros);
  }
  bool is_disabled() const override { return consumer_.is_disabled(); }
  bool has_pending() const override { return consumer_.has_pending(); }
  bool has_full() const override { return consumer_.has_full(); }
  void refill(WBatch batch, protocol::Priority priority) override { consumer_.refill(std::move(batch), priority); }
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
  bool has_full() const override { return consumer_.has_full(); }
  void refill(WBatch batch, protocol::Priority) override { consumer_.refill(std::move(batch)); }
  std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline) override {
    return consumer_.drain(deadline);
  }

 private:
  SplitTransmissionPipelineConsumer consumer_;
};

}  // namespace universal_writer

namespace {

long long millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

using Token = UniversalLinkWriter::Token;
using universal_writer::BatchSource;

QError writer_flush_failed(UniversalLinkWriter& w) {
  w.stop();
  return QERR("{}: flush failed after {} ms", w.tx.to_string(), millis(w.tracker->timeout()));
}

// Completes one keep-alive interval after the link's close began.
asio::awaitable<void> writer_give_up_after_close(task::CancellationToken closing, std::chrono::nanoseconds interval) {
  const bool cancelled = co_await closing.wait_cancelled();
  if (!cancelled) co_return;  // the write ended first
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

// Writes the held batches (one gathered write for several), then gives them back. What the
// socket takes at once goes without waiting (no race with the close, no task): the awaited
// write is only for the rest.
asio::awaitable<QResult<void>> writer_send_held(UniversalLinkWriter& w) {
  QResult<std::size_t> written = w.tx.try_send_batches(w.held.batches, w.priority);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (*written < w.held.finalized_bytes()) {
    auto rest = w.tx.send_finalized_rest(w.held.batches, *written, w.priority);
    auto sent = co_await writer_send(w, std::move(rest));
    if (!sent) co_return sent;
  }
  w.loop_wrote(writer_now());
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
// Only the wake-up notification is consumed: whichever branch loses, no batch is lost. The
// losers are cancelled at every wake-up, so each answers its cancellation with a value.
asio::awaitable<Woken> writer_wait(UniversalLinkWriter& w) {
  auto executor = co_await asio::this_coro::executor;
  if (loop_watches_tracker(w.priority)) {
    auto [order, wait_failure, woken, expiry_failure, expired, close_failure, closed] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, w.source->wait(std::nullopt), asio::deferred),
            asio::co_spawn(executor, w.tracker->wait_expired(), asio::deferred),
            asio::co_spawn(executor, w.closing->wait_cancelled(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)expired;
    (void)close_failure;
    (void)closed;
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
  auto [order, wait_failure, woken, close_failure, closed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, w.source->wait(std::nullopt), asio::deferred),
          asio::co_spawn(executor, w.closing->wait_cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)close_failure;
  (void)closed;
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
  runtime::TurnBudget budget;
  for (;;) {
    if (writer_closing(w)) co_return QResult<void>{};
    StagePull ready = source.poll();
    if (auto* batch = std::get_if<PulledBatch>(&ready)) {
      w.held.add(std::move(*batch));
      w.held.gather(source);
      auto sent = co_await writer_send_held(w);
      if (!sent) co_return sent;
      // A queue that never runs dry, on a socket that always takes it, would otherwise keep
      // the other links' writers and timers of this worker waiting.
      if (budget.exhausted()) co_await budget.yield();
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
  // Writes since the token was taken or the last linger: a burst is still coming only when
  // the loop found more to write after its first.
  std::size_t writes = 0;
  if (w.handed) {
    const std::size_t from = *w.handed;
    w.handed.reset();
    auto rest_op = w.tx.send_finalized_rest(w.held.batches, from, w.priority);
    auto rest = co_await writer_send(w, std::move(rest_op));
    if (!rest) co_return std::unexpected(std::move(rest.error()));
    w.tracker->reset();
    w.held.refill(*w.source);
    ++writes;
  }
  runtime::TurnBudget budget;
  for (;;) {
    if (writer_closing(w)) co_return false;
    w.clear_work();
    StagePull ready = w.source->poll();
    if (auto* batch = std::get_if<PulledBatch>(&ready)) {
      w.held.add(std::move(*batch));
      w.held.gather(*w.source);
      auto sent = co_await writer_send_held(w);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      ++writes;
      if (budget.exhausted()) co_await budget.yield();
      continue;
    }
    const std::uint32_t window = w.burst_window_micros();
    if (auto* backoff = std::get_if<BackOff>(&ready)) {
      co_await asio::post(executor, asio::use_awaitable);
      // Producers are filling the batch: look again within one burst window, so that a burst
      // that stopped leaves then rather than at the batching time limit. A producer holding
      // the batch (back off 0) is looked at again after a window too, not in a loop through
      // the scheduler that would take a core from the producers; one short of batches wakes
      // the wait.
      std::uint32_t wait = backoff->micros;
      if (window > 0) wait = wait == 0 ? window : std::min(wait, window);
      const bool open = co_await w.source->wait(wait);
      if (!open) co_return false;
      continue;
    }
    if (writes >= 2 && window > 0) {
      // Caught up after a burst's writes: the rest of it comes within one window. Holding the
      // token that long lets it leave in one write; given back now, each next message would
      // wake this loop for a write of its own. Pushes meanwhile only flag work, and a producer
      // short of batches wakes the wait.
      writes = 0;
      const bool open = co_await w.source->wait(window);
      if (!open) co_return false;
      continue;
    }
    if (!w.release(Token::kLoop)) co_return true;
  }
}

// The writer's loop while pushing threads write: idle until a batch is left for it (a pushing
// thread hands it over, or a producer is about to wait for a free batch), then the writer
// until the queue is empty. Ends as write_loop does.
asio::awaitable<QResult<void>> writer_handed_loop(UniversalLinkWriter& w) {
  bool owner = w.state() == Token::kLoop;  // the start found batches queued before it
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

}  // namespace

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

void attach_sources(std::span<const std::shared_ptr<UniversalLinkWriter>> writers,
                    TransmissionPipelineConsumer consumer, bool whole) {
  if (whole) {
    QUREL_ASSERT(writers.size() == 1, "a link without priority streams has one writer");
    writers[0]->source = std::make_shared<universal_writer::WholeSource>(std::move(consumer));
    return;
  }
  auto splits = std::move(consumer).split();
  QUREL_ASSERT(splits.size() == writers.size(), "a link has one writer per priority stream");
  for (std::size_t i = 0; i < splits.size(); ++i) {
    writers[i]->source = std::make_shared<universal_writer::SplitSource>(std::move(splits[i]));
  }
}

namespace {
std::atomic<WriterClock> g_writer_clock{nullptr};
}  // namespace

void set_writer_clock(WriterClock clock) { g_writer_clock.store(clock); }

std::int64_t writer_now() {
  if (WriterClock clock = g_writer_clock.load(std::memory_order_relaxed)) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QResult<void> write_from_caller(UniversalLinkWriter& w, const TransmissionPipelineProducer& pipeline) {
  if (!w.take(Token::kCaller)) return {};  // the holder sees the flagged work
  const std::int64_t start = writer_now();
  if (w.in_burst(start) && !w.source->has_full()) {
    // Part of a burst: the loop writes it with what follows. A full batch (a large message
    // fills one alone) gains nothing from waiting for more: it is written here, where
    // handing it over would only add the loop's wake-up to the same write.
    w.hand_to_loop(pipeline);
    return {};
  }
  bool wrote = false;
  for (;;) {
    w.clear_work();
    if (wrote) {
      // Pushed while this thread wrote (or more than one write takes): the write loop's.
      if (w.source->has_pending()) {
        w.hand_to_loop(pipeline);
        return {};
      }
      if (w.release(Token::kCaller)) continue;
      return {};
    }
    StagePull ready = w.source->poll();
    auto* batch = std::get_if<PulledBatch>(&ready);
    if (batch == nullptr) {
      // Back off: producers are still filling the batch, which only a wait can see through.
      if (std::holds_alternative<BackOff>(ready)) {
        w.hand_to_loop(pipeline);
        return {};
      }
      if (w.release(Token::kCaller)) continue;
      return {};
    }
    w.held.add(std::move(*batch));
    w.held.gather(*w.source);
    QResult<std::size_t> written = w.tx.try_send_batches(w.held.batches, w.priority);
    w.caller_wrote(start, writer_now());
    if (!written) {
      // As a failed write loop: nobody writes on this link again.
      w.held.clear();
      w.stop();
      return std::unexpected(std::move(written.error()));
    }
    if (*written < w.held.finalized_bytes()) {
      // The socket is full: the rest goes first when the loop takes over.
      w.handed = *written;
      w.hand_to_loop(pipeline);
      return {};
    }
    w.tracker->reset();
    w.held.refill(*w.source);
    wrote = true;
  }
}

}  // namespace qurel::transport
