// One link of the universal transport: making it, its transmit and receive tasks (the write
// loop with keep-alives and the final flush, the read loop with the lease) and closing it.
#include "unicast/universal/link.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/common/rx_buffer.hpp>
#include <qurel/transport/common/timeout_tracker.hpp>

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

// The whole consumer or one split queue, as the write loop sees it.
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual std::optional<PulledBatch> try_pull() = 0;
  virtual asio::awaitable<std::optional<PulledBatch>> pull() = 0;
  virtual void refill(WBatch batch, Priority priority) = 0;
  virtual std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline) = 0;
};

class WholeSource final : public BatchSource {
 public:
  explicit WholeSource(TransmissionPipelineConsumer consumer) : consumer_(std::move(consumer)) {}
  std::optional<PulledBatch> try_pull() override {
    StagePull pulled = consumer_.stage_pull();
    if (auto* batch = std::get_if<PulledBatch>(&pulled)) return std::move(*batch);
    return std::nullopt;
  }
  asio::awaitable<std::optional<PulledBatch>> pull() override { return consumer_.pull(); }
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
  std::optional<PulledBatch> try_pull() override {
    TryPull pulled = consumer_.try_pull();
    if (auto* batch = std::get_if<WBatch>(&pulled)) return PulledBatch{std::move(*batch), consumer_.priority()};
    return std::nullopt;
  }
  asio::awaitable<std::optional<PulledBatch>> pull() override { return consumer_.pull(); }
  void refill(WBatch batch, Priority) override { consumer_.refill(std::move(batch)); }
  std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline) override {
    return consumer_.drain(deadline);
  }

 private:
  SplitTransmissionPipelineConsumer consumer_;
};

// The most batches one gathered write carries.
constexpr std::size_t kMaxGathered = 16;

// The batches one write takes, in pulled order, and the queue each goes back to.
struct HeldBatches {
  std::vector<WBatch> batches;
  std::vector<Priority> priorities;

  void add(PulledBatch pulled) {
    batches.push_back(std::move(pulled.batch));
    priorities.push_back(pulled.priority);
  }
  // Adds what `source` has ready at once, up to kMaxGathered. It never waits: a producer
  // waiting for a free batch holds its queue's current batch (try_pull answers back off 0),
  // and only giving back the batches held here frees one for it.
  void gather(BatchSource& source) {
    while (batches.size() < kMaxGathered) {
      auto more = source.try_pull();
      if (!more) return;
      add(std::move(*more));
    }
  }
  void refill(BatchSource& source) {
    for (std::size_t i = 0; i < batches.size(); ++i) source.refill(std::move(batches[i]), priorities[i]);
    batches.clear();
    priorities.clear();
  }
};

// Only the loop that serves the whole link (255) or Control (0) watches its tracker.
bool watches_tracker(std::uint8_t priority) { return static_cast<std::int8_t>(priority) <= 0; }

// `op` unless `limit` passes first (nothing then; the operation is cancelled).
asio::awaitable<std::optional<QResult<void>>> within(asio::awaitable<QResult<void>> op, std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, result, timer_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                        timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  if (order[0] != 0) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(result);
}

// Sends pulled batches until the pipeline closes (success) or a write fails (that error). A
// loop that watches the tracker sends a KeepAlive each time it expires. Each turn writes, in
// one gathered write, the batch it waited for and those ready after it, and gives them back
// before it waits again.
asio::awaitable<QResult<void>> write_loop(BatchSource& source, TransportLinkUnicastTx& tx, TimeoutTracker tracker,
                                          std::uint8_t priority) {
  const bool watch = watches_tracker(priority);
  auto executor = co_await asio::this_coro::executor;
  HeldBatches held;
  held.batches.reserve(kMaxGathered);
  held.priorities.reserve(kMaxGathered);
  for (;;) {
    std::optional<PulledBatch> pulled = source.try_pull();
    bool keep_alive = false;
    if (!pulled) {
      if (watch) {
        // Both branches start; the loser is cancelled (pull and expired() are safe to cancel).
        auto [order, pull_failure, got, expiry_failure] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(executor, source.pull(), asio::deferred),
                asio::co_spawn(executor, tracker.expired(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
          if (pull_failure) std::rethrow_exception(pull_failure);
          if (!got) co_return QResult<void>{};
          pulled = std::move(got);
        } else {
          if (expiry_failure) std::rethrow_exception(expiry_failure);
          keep_alive = true;
        }
      } else {
        pulled = co_await source.pull();
        if (!pulled) co_return QResult<void>{};
      }
    }
    if (keep_alive) {
      static const message::TransportMessage kKeepAlive{message::KeepAlive{}};
      auto sent = co_await tx.send(kKeepAlive, 0);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      continue;
    }
    held.add(std::move(*pulled));
    held.gather(source);
    // Each co_await in a statement of its own: g++ 12 miscompiles co_await inside ?:.
    QResult<void> sent;
    if (held.batches.size() == 1) {
      sent = co_await tx.send_batch(held.batches[0], priority);
    } else {
      sent = co_await tx.send_batches(held.batches, priority);
    }
    if (!sent) co_return sent;
    tracker.reset();
    held.refill(source);
  }
}

// The write loop until cancelled or the pipeline closes, then the flush of what is left
// (each batch within one keep-alive interval). A failed loop does not flush.
asio::awaitable<QResult<void>> tx_loop_and_flush(task::CancellationToken token, std::shared_ptr<BatchSource> source,
                                                 TransportLinkUnicast link, TimeoutTracker tracker,
                                                 std::uint8_t priority) {
  TransportLinkUnicastTx tx = link.tx();
  const std::chrono::nanoseconds interval = tracker.timeout();
  try {
    auto result = co_await task::race(token, write_loop(*source, tx, tracker, priority));
    if (!result) co_return result;
  } catch (const runtime::TaskAborted&) {
  }
  for (auto& pulled : source->drain(std::chrono::steady_clock::now() + interval)) {
    auto sent = co_await within(tx.send_batch(pulled.batch, priority), interval);
    if (!sent) co_return std::unexpected(QERR("{}: flush failed after {} ms", tx.to_string(), millis(interval)));
    if (!*sent) co_return std::move(*sent);
  }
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
                                         std::shared_ptr<RxBufferPool> pool, std::uint8_t priority,
                                         std::chrono::nanoseconds lease) {
  if (!watches_tracker(priority)) co_return co_await read_batches(rx, *transport, descriptor, tracker, *pool, priority);
  // One race for the loop's whole life: the read stays pending between batches.
  auto executor = co_await asio::this_coro::executor;
  auto [order, read_failure, result, expiry_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_batches(rx, *transport, descriptor, tracker, *pool, priority), asio::deferred),
          asio::co_spawn(executor, tracker.expired(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (read_failure) std::rethrow_exception(read_failure);
    co_return std::move(result);
  }
  if (expiry_failure) std::rethrow_exception(expiry_failure);
  co_return std::unexpected(QERR("{}: expired after {} milliseconds", rx.to_string(), millis(lease)));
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
  return {std::shared_ptr<TransportLinkUnicastUniversal>(new TransportLinkUnicastUniversal(
              std::move(link), std::move(producer), std::move(notifiers), std::move(waiters))),
          std::move(consumer)};
}

TransportLinkUnicastUniversal::TransportLinkUnicastUniversal(TransportLinkUnicast link,
                                                             TransmissionPipelineProducer pipeline,
                                                             std::vector<sync::event::Notifier> notifiers,
                                                             std::vector<sync::event::Waiter> waiters)
    : link_(std::move(link)), pipeline_(std::move(pipeline)), notifiers_(std::move(notifiers)), waiters_(std::move(waiters)) {}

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
  auto token = tasks_.get_cancellation_token();
  TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Tx, keep_alive);
  std::vector<asio::awaitable<QResult<void>>> loops;
  if (!link_.link()->supports_priorities()) {
    loops.push_back(tx_loop_and_flush(token, std::make_shared<WholeSource>(std::move(consumer)), link_, tracker,
                                      kNoPriority));
  } else {
    for (auto& split : std::move(consumer).split()) {
      const auto priority = static_cast<std::uint8_t>(split.priority());
      loops.push_back(tx_loop_and_flush(token, std::make_shared<SplitSource>(std::move(split)), link_, tracker, priority));
    }
  }
  run_loops(transport, std::move(loops), std::move(tracker), runtime::QRuntime::Tx, runtime::QRuntime::Net, true);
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
    loops.push_back(read_until_cancelled(token, read_loop(link_.rx(), transport, link, tracker, pool, kNoPriority, lease)));
  } else {
    for (auto p : protocol::kAllPriorities) {
      loops.push_back(read_until_cancelled(
          token, read_loop(link_.rx(), transport, link, tracker, pool, static_cast<std::uint8_t>(p), lease)));
    }
  }
  run_loops(transport, std::move(loops), std::move(tracker), runtime::QRuntime::Rx, runtime::QRuntime::Rx, false);
}

}  // namespace qurel::transport
