// TransmissionPipeline: the outgoing queue of one transport link. Any number of producer
// threads push network messages; each is serialised once, on the caller's thread, straight
// into a reusable batch of its priority's queue (framed with the next sequence number, or cut
// into fragments). The link's one writer pulls finished batches in strict priority order,
// writes them and gives them back. At most the queue size (1..16) batches exist per queue;
// when none is free a droppable message waits a little and is dropped, another waits longer
// and is refused: the caller decides what that means. The waits (for a batch, and for a queue
// whose producer waits for one) hold only the pushing thread's own task: on a worker of the
// runtime's pools they run in blocking sections, so that one congested queue does not stop
// the worker's other tasks (a router forwarding from one link into a queue its slow
// subscriber never empties still reads every other link).
// Thread safety: the producer may be copied and used from any thread; a consumer (whole or
// split) is used by one task at a time, which may run on any thread. A thread that has just
// pushed may also act as the consumer for one pull while the link's writer is idle (the caller
// path: it holds the writer's token meanwhile, so pulls never overlap).
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/pipeline/clock.hpp>
#include <qurel/transport/internal/common/pipeline/stage.hpp>
#include <qurel/transport/internal/common/priority.hpp>

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qurel::config {
struct QueueConf;
// Init (0): a queue's batches are made at once; Lazy (1): on first need.
enum class QueueAllocMode : std::uint8_t;
}  // namespace qurel::config

namespace qurel::transport {

struct TransmissionPipelineConf {
  std::chrono::nanoseconds wait_before_drop{std::chrono::milliseconds(1)};
  std::chrono::nanoseconds max_wait_before_drop_fragments{std::chrono::milliseconds(50)};
  std::chrono::nanoseconds wait_before_close{std::chrono::seconds(5)};
  std::chrono::nanoseconds batching_time_limit{std::chrono::milliseconds(1)};
  // Batches per queue, Control first; each 1..16.
  std::array<std::size_t, protocol::kPriorityCount> queue_size{2, 2, 2, 2, 2, 2, 2, 2};
  BatchConfig batch{};
  bool batching = true;
  // Lazy by default (the full enum is in qurel/config/sections/transport_link.hpp).
  config::QueueAllocMode allocation = static_cast<config::QueueAllocMode>(1);
  // Every push wakes the consumer. Off when the pushing threads write themselves and wake it
  // (wake()) only for what they leave: a producer then wakes it only before it waits for a
  // free batch.
  bool wake_on_push = true;

  // From the transport/link/tx/queue section (microsecond waits, a negative one meaning no
  // limit; the batching time limit in milliseconds) and the link's batch configuration.
  static TransmissionPipelineConf from_queue_conf(const config::QueueConf& queue, BatchConfig batch);
};

class SplitTransmissionPipelineConsumer;

class TransmissionPipelineProducer {
 public:
  // Queues `msg` by its priority (one queue: all share it, framed as Data). Droppable
  // messages (all but reliable ones with Block or BlockFirst) wait for a free batch at most
  // the wait before drop (longer when fragmented) and are dropped on a congested queue
  // without waiting; the others wait the wait before close. A refused push marks its queue
  // congested until one of its batches comes back. Returns true (queued), false (dropped or
  // refused) or TransportClosed (the consumer is gone).
  PushResult push_network_message(const message::NetworkMessageRef& msg) const;

  // Puts a transport message (a Close) at the end of queue `queue` and sends its batch at
  // once, waiting at most `wait` for a free batch. True when queued; false when no batch came
  // back in time or the message does not fit a batch; TransportClosed when the consumer is gone.
  PushResult push_transport_message(std::size_t queue, const message::TransportMessage& msg,
                                    std::chrono::nanoseconds wait) const;

  // Makes the consumer stop handing out batches and wakes it. Pushes are still accepted
  // while free batches remain.
  void disable() const;
  // Wakes the consumer of queue `queue` (of the whole pipeline when it has one event).
  void wake(std::size_t queue) const;

  std::size_t queue_count() const;
  // The locked stage of queue `i`, for close paths that put a message in themselves.
  sync::Mutex<StageIn>& stage(std::size_t i) const;
  const TransmissionPipelineStatus& status() const { return *status_; }

 private:
  friend struct TransmissionPipeline;
  struct Stages;
  TransmissionPipelineProducer(std::shared_ptr<Stages> stages, std::shared_ptr<TransmissionPipelineStatus> status)
      : stages_(std::move(stages)), status_(std::move(status)) {}

  std::shared_ptr<Stages> stages_;
  std::shared_ptr<TransmissionPipelineStatus> status_;
};

class TransmissionPipelineConsumer {
 public:
  TransmissionPipelineConsumer(TransmissionPipelineConsumer&&) noexcept = default;
  TransmissionPipelineConsumer& operator=(TransmissionPipelineConsumer&&) noexcept = default;
  ~TransmissionPipelineConsumer();

  // The next batch to send in strict priority order, or nothing, or "back off N µs" (the most
  // urgent queue with something is still being filled). Never waits; touches no queue when
  // nothing was pushed since the last look.
  StagePull stage_pull();

  // Waits for the next batch: nothing once the pipeline is disabled or every producer is
  // gone. Cancellation: throws operation_aborted, and no batch is lost. Not for a consumer
  // made with per-queue events (split it).
  asio::awaitable<std::optional<PulledBatch>> pull();
  // Waits for a producer's wake, at most `backoff_micros` when given (0: returns at once).
  // False when every producer is gone. Cancellation: answers true (look again) without
  // throwing, and the wake stays for the next wait: a write loop races this wait against its
  // other events at every wake-up.
  asio::awaitable<bool> wait(std::optional<std::uint32_t> backoff_micros);
  bool is_disabled() const;
  // Something was pushed since the queues were last found empty (a hint: the queue that
  // holds it may turn out empty).
  bool has_pending() const;
  // A full batch waits in the most urgent queue that has something: the next stage_pull
  // takes it at once.
  bool has_full() const;

  // Gives a sent batch back to the queue of `priority` (an ephemeral batch is freed) and
  // clears that queue's congestion.
  void refill(WBatch batch, protocol::Priority priority);

  // Every batch still held, most urgent queue first, full batches before the current one (a
  // current batch without payload is not sent).
  // Waits for producers that hold a queue's current batch until `deadline` (a producer waiting
  // for a free batch can hold one as long as its own wait lasts); a queue whose current batch
  // is still held then gives only its full batches.
  std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline);

  // One consumer per queue, in queue order; only for a pipeline made with per-queue events.
  std::vector<SplitTransmissionPipelineConsumer> split() &&;

  std::size_t queue_count() const { return stages_.size(); }

 private:
  friend struct TransmissionPipeline;
  TransmissionPipelineConsumer(std::vector<StageOut> stages, std::shared_ptr<TransmissionPipelineStatus> status,
                               std::optional<sync::event::Waiter> out)
      : stages_(std::move(stages)), status_(std::move(status)), out_(std::move(out)) {}

  std::vector<StageOut> stages_;
  std::shared_ptr<TransmissionPipelineStatus> status_;
  std::optional<sync::event::Waiter> out_;
};

// The consumer of one queue, for links that write each priority separately.
class SplitTransmissionPipelineConsumer {
 public:
  TryPull try_pull() { return stage_.s_in.try_pull(); }
  // As TransmissionPipelineConsumer::pull, on this queue and its own out event.
  asio::awaitable<std::optional<PulledBatch>> pull();
  // As TransmissionPipelineConsumer::wait, on this queue's own out event.
  asio::awaitable<bool> wait(std::optional<std::uint32_t> backoff_micros);
  bool is_disabled() const;
  // As TransmissionPipelineConsumer::has_pending, for this queue.
  bool has_pending() const;
  // As TransmissionPipelineConsumer::has_full, for this queue.
  bool has_full() const { return stage_.s_in.has_full(); }
  // Gives a sent batch back to this queue.
  void refill(WBatch batch);
  // As TransmissionPipelineConsumer::drain, on this queue.
  std::vector<PulledBatch> drain(std::chrono::steady_clock::time_point deadline);
  protocol::Priority priority() const { return priority_; }

 private:
  friend class TransmissionPipelineConsumer;
  SplitTransmissionPipelineConsumer(StageOut stage, std::shared_ptr<TransmissionPipelineStatus> status,
                                    protocol::Priority priority)
      : stage_(std::move(stage)), status_(std::move(status)), priority_(priority) {}

  StageOut stage_;
  std::shared_ptr<TransmissionPipelineStatus> status_;
  protocol::Priority priority_;
};

struct TransmissionPipeline {
  // One queue per TransportPriorityTx (1, or 8 for a transport with QoS; with one, its size
  // is the configured size of Data). `per_queue_events`: each queue wakes its own consumer
  // (a link that writes priorities separately splits the consumer). A queue size outside
  // 1..16 is a broken invariant. `clock` defaults to the steady clock.
  static std::pair<TransmissionPipelineProducer, TransmissionPipelineConsumer> make(
      const TransmissionPipelineConf& conf, std::span<const TransportPriorityTx> priority_tx, bool per_queue_events,
      std::shared_ptr<const PipelineClock> clock = nullptr);
};

}  // namespace qurel::transport
