// One link of the universal transport: making it, starting its transmit tasks (the writers of
// link_writer.cpp) and its receive tasks (the read loop with the lease), and closing it.
#include "unicast/universal/link.hpp"

#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/runtime/turn_budget.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/race.hpp>
#include <qurel/transport/internal/common/rx_buffer.hpp>
#include <qurel/transport/internal/common/timeout_tracker.hpp>

#include "manager_config.hpp"
#include "unicast/universal/link_writer.hpp"

namespace qurel::transport {

namespace {

constexpr std::string_view kLinkLog = "qurel::transport::unicast::universal::link";

using protocol::Priority;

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
    sync::MutexLock lock(mutex_);
    if (result_) return;
    result_ = std::move(result);
    (void)ended_->notify();
  }
  // Cancellation: safe (the result stays).
  asio::awaitable<QResult<void>> wait() const {
    (void)co_await waiter_->wait_async();
    sync::MutexLock lock(mutex_);
    co_return *result_;
  }

 private:
  mutable sync::RawMutex mutex_;
  std::optional<QResult<void>> result_ QUREL_GUARDED_BY(mutex_);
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

// `task`, with `placement` held until it ends.
asio::awaitable<void> held_while(runtime::LoopPlacement placement, asio::awaitable<void> task) {
  (void)placement;
  co_await std::move(task);
}

asio::awaitable<QResult<void>> read_batches(TransportLinkUnicastRx& rx, UniversalLinkOwner& owner,
                                            const links::Link& descriptor, const TimeoutTracker& tracker,
                                            RxBufferPool& pool, std::uint8_t priority) {
  const RxBufferFactory factory = pool.factory();
  runtime::TurnBudget budget;
  RxTurn turn(budget);
  for (;;) {
    auto batch = co_await rx.recv_batch(factory, priority);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    tracker.reset();
    // A link that always has data would otherwise keep its worker from every other task: the
    // delivery of a batch stops when the turn is used up, and goes on after the yield.
    for (;;) {
      QResult<bool> read = owner.read_messages(*batch, descriptor, turn);
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (*read) break;
      co_await budget.yield();
    }
    if (budget.exhausted()) co_await budget.yield();
  }
}

// Reads and delivers batches until a read or the receive path fails; a loop that watches the
// tracker also ends when nothing arrived for a whole lease.
asio::awaitable<QResult<void>> read_loop(TransportLinkUnicastRx rx, std::shared_ptr<UniversalLinkOwner> owner,
                                         links::Link descriptor, TimeoutTracker tracker,
                                         std::shared_ptr<RxBufferPool> pool, std::uint8_t priority) {
  if (!loop_watches_tracker(priority)) co_return co_await read_batches(rx, *owner, descriptor, tracker, *pool, priority);
  auto reads = read_batches(rx, *owner, descriptor, tracker, *pool, priority);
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

bool loop_watches_tracker(std::uint8_t priority) { return static_cast<std::int8_t>(priority) <= 0; }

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
              config.caller_writes, config.rx_buffer_size)),
          std::move(consumer)};
}

TransportLinkUnicastUniversal::TransportLinkUnicastUniversal(TransportLinkUnicast link,
                                                             TransmissionPipelineProducer pipeline,
                                                             std::vector<sync::event::Notifier> notifiers,
                                                             std::vector<sync::event::Waiter> waiters,
                                                             std::vector<std::shared_ptr<UniversalLinkWriter>> writers,
                                                             bool caller_writes, std::size_t rx_buffer_size)
    : link_(std::move(link)),
      pipeline_(std::move(pipeline)),
      notifiers_(std::move(notifiers)),
      waiters_(std::move(waiters)),
      writers_(std::move(writers)),
      caller_writes_(caller_writes),
      rx_buffer_size_(rx_buffer_size) {}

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

void TransportLinkUnicastUniversal::run_loops(const std::shared_ptr<UniversalLinkOwner>& owner,
                                              std::vector<asio::awaitable<QResult<void>>> loops,
                                              TimeoutTracker tracker, const runtime::LoopPlacement& placement,
                                              runtime::QRuntime removal, bool tx) {
  auto first = std::make_shared<FirstResult>();
  // A single loop runs in the waiting task itself; per-priority loops each in a task of its own.
  std::optional<asio::awaitable<QResult<void>>> only;
  if (loops.size() == 1) {
    only.emplace(std::move(loops[0]));
  } else {
    // Each priority's loop on a worker of its own choosing, as a link's single loop is.
    for (auto& loop : loops) {
      const runtime::LoopPlacement own = runtime::place_loop(placement.pool());
      tasks_.spawn_with_rt(own, held_while(own, report_loop(first, std::move(loop))));
    }
  }
  auto body = [](std::shared_ptr<FirstResult> first, std::optional<asio::awaitable<QResult<void>>> only,
                 std::shared_ptr<UniversalLinkOwner> owner, links::Link descriptor,
                 TimeoutTracker tracker, runtime::LoopPlacement placement, runtime::QRuntime removal,
                 bool tx) -> asio::awaitable<void> {
    // Holds a copy of the loops' tracker until the first loop ends: dropping the last
    // copies stops its timer. The placement is held as long.
    (void)tracker;
    (void)placement;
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
      owner->schedule_link_removal(std::move(descriptor), removal);
    }
  };
  tasks_.spawn_with_rt(placement, body(std::move(first), std::move(only), owner, descriptor(), std::move(tracker),
                                       placement, removal, tx));
}

void TransportLinkUnicastUniversal::start_tx(const std::shared_ptr<UniversalLinkOwner>& owner,
                                             TransmissionPipelineConsumer consumer,
                                             std::chrono::nanoseconds keep_alive) {
  // The writers are stopped until here: nobody else touches them yet.
  const runtime::LoopPlacement placement = runtime::place_loop(runtime::QRuntime::Tx);
  auto tracker = std::make_shared<const TimeoutTracker>(TimeoutTracker::create(placement, keep_alive));
  attach_sources(writers_, std::move(consumer), writers_.size() == 1 && !link_.link()->supports_priorities());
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
  run_loops(owner, std::move(loops), std::move(loops_tracker), placement, runtime::QRuntime::Net, true);
}

void TransportLinkUnicastUniversal::write_from_caller(Priority priority, UniversalLinkOwner& owner) const {
  if (!caller_writes_) return;
  UniversalLinkWriter& w = *writers_[writers_.size() == 1 ? 0 : static_cast<std::size_t>(priority)];
  if (QResult<void> written = transport::write_from_caller(w, pipeline_); !written) {
    // As a failed write loop: the link is removed.
    QLOG(debug, kLinkLog, "TX task failed: {}", written.error());
    owner.schedule_link_removal(descriptor(), runtime::QRuntime::Net);
  }
}

void TransportLinkUnicastUniversal::start_rx(const std::shared_ptr<UniversalLinkOwner>& owner,
                                             std::chrono::nanoseconds lease) {
  auto token = tasks_.get_cancellation_token();
  const std::uint16_t mtu = link_.config().batch.mtu;
  const std::size_t count = rx_buffer_count(rx_buffer_size_, mtu, link_.rx().to_string());
  auto pool = std::make_shared<RxBufferPool>(count, mtu);
  const runtime::LoopPlacement placement = runtime::place_loop(runtime::QRuntime::Rx);
  TimeoutTracker tracker = TimeoutTracker::create(placement, lease);
  const links::Link link = descriptor();
  std::vector<asio::awaitable<QResult<void>>> loops;
  if (!link_.link()->supports_priorities()) {
    loops.push_back(read_until_cancelled(token, read_loop(link_.rx(), owner, link, tracker, pool, kNoPriority)));
  } else {
    for (auto p : protocol::kAllPriorities) {
      loops.push_back(read_until_cancelled(
          token, read_loop(link_.rx(), owner, link, tracker, pool, static_cast<std::uint8_t>(p))));
    }
  }
  run_loops(owner, std::move(loops), std::move(tracker), placement, runtime::QRuntime::Rx, false);
}

}  // namespace qurel::transport
