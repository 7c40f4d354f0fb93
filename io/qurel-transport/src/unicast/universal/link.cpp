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

// The first of `tasks` to end gives the result; the group then cancels the others.
asio::awaitable<QResult<void>> first_of(std::vector<asio::awaitable<QResult<void>>> tasks, runtime::QRuntime pool) {
  using Op = decltype(asio::co_spawn(std::declval<asio::strand<asio::io_context::executor_type>>(),
                                     std::declval<asio::awaitable<QResult<void>>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& t : tasks) ops.push_back(asio::co_spawn(asio::make_strand(runtime::executor(pool)), std::move(t), asio::deferred));
  auto [order, failures, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = order.at(0);
  QUREL_ASSERT(!failures[first], "a per-priority task of a link never ends abnormally");
  co_return std::move(results[first]);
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

asio::awaitable<QResult<void>> rx_task(TransportLinkUnicast link, std::shared_ptr<TransportUnicastUniversal> transport,
                                       links::Link descriptor, std::chrono::nanoseconds lease) {
  const std::uint16_t mtu = link.config().batch.mtu;
  const std::size_t count = rx_buffer_count(transport->manager().config->rx_buffer_size, mtu, link.rx().to_string());
  auto pool = std::make_shared<RxBufferPool>(count, mtu);
  TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Rx, lease);
  if (!link.link()->supports_priorities()) {
    co_return co_await read_loop(link.rx(), transport, descriptor, tracker, pool, kNoPriority, lease);
  }
  std::vector<asio::awaitable<QResult<void>>> loops;
  for (auto p : protocol::kAllPriorities) {
    loops.push_back(read_loop(link.rx(), transport, descriptor, tracker, pool, static_cast<std::uint8_t>(p), lease));
  }
  co_return co_await first_of(std::move(loops), runtime::QRuntime::Rx);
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

void TransportLinkUnicastUniversal::start_tx(const std::shared_ptr<TransportUnicastUniversal>& transport,
                                             TransmissionPipelineConsumer consumer,
                                             std::chrono::nanoseconds keep_alive) {
  auto token = tasks_.get_cancellation_token();
  auto body = [](task::CancellationToken token, std::shared_ptr<TransportUnicastUniversal> transport,
                 TransmissionPipelineConsumer consumer, TransportLinkUnicast tx, links::Link descriptor,
                 std::chrono::nanoseconds keep_alive, bool per_priority) -> asio::awaitable<void> {
    TimeoutTracker tracker = TimeoutTracker::create(runtime::QRuntime::Tx, keep_alive);
    QResult<void> result;
    if (!per_priority) {
      result = co_await tx_loop_and_flush(token, std::make_shared<WholeSource>(std::move(consumer)), tx, tracker,
                                          kNoPriority);
    } else {
      std::vector<asio::awaitable<QResult<void>>> loops;
      for (auto& split : std::move(consumer).split()) {
        const auto priority = static_cast<std::uint8_t>(split.priority());
        loops.push_back(tx_loop_and_flush(token, std::make_shared<SplitSource>(std::move(split)), tx, tracker, priority));
      }
      result = co_await first_of(std::move(loops), runtime::QRuntime::Tx);
    }
    if (!result) {
      QLOG(debug, kLinkLog, "TX task failed: {}", result.error());
      remove_after_failure(transport, std::move(descriptor), runtime::QRuntime::Net);
    }
  };
  tasks_.spawn_with_rt(runtime::QRuntime::Tx, body(std::move(token), transport, std::move(consumer), link_,
                                                   descriptor(), keep_alive, link_.link()->supports_priorities()));
}

void TransportLinkUnicastUniversal::start_rx(const std::shared_ptr<TransportUnicastUniversal>& transport,
                                             std::chrono::nanoseconds lease) {
  auto token = tasks_.get_cancellation_token();
  auto body = [](task::CancellationToken token, std::shared_ptr<TransportUnicastUniversal> transport,
                 TransportLinkUnicast link, links::Link descriptor, std::chrono::nanoseconds lease) -> asio::awaitable<void> {
    QResult<void> result;
    try {
      result = co_await task::race(token, rx_task(link, transport, descriptor, lease));
    } catch (const runtime::TaskAborted&) {
      co_return;
    }
    if (!result) {
      QLOG(debug, kLinkLog, "RX task failed: {}", result.error());
      remove_after_failure(transport, std::move(descriptor), runtime::QRuntime::Rx);
    }
  };
  tasks_.spawn_with_rt(runtime::QRuntime::Rx, body(std::move(token), transport, link_, descriptor(), lease));
}

}  // namespace qurel::transport
