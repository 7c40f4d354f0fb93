// The parts of one queue of a transmission pipeline. A queue's batches cycle between its
// producer side (StageIn, behind a mutex: one pushing thread at a time) and its consumer side
// (StageOut, used by the one writer of the link): free batches come back through the refill
// ring, full ones leave through the stage-out ring, and the partly filled batch sits in the
// queue's Current, which both sides lock (producers waiting, the consumer only trying).
// Inside a push the locks are taken in this order: StageIn, Current, sequence-number channel.
// Thread safety: as each type says; TransmissionPipelineStatus and AtomicBackoff may be used
// from any thread.
#pragma once

#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/event.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/transport/internal/common/batch.hpp>
#include <qurel/transport/internal/common/pipeline/clock.hpp>
#include <qurel/transport/internal/common/pipeline/deadline.hpp>
#include <qurel/transport/internal/common/pipeline/ring.hpp>
#include <qurel/transport/internal/common/priority.hpp>
#include <qurel/transport/transport_errors.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace qurel::transport {

// A push answers queued (true), dropped (false) or TransportClosed.
using PushResult = std::expected<bool, TransportClosed>;

// The state both halves of one pipeline share.
class TransmissionPipelineStatus {
 public:
  TransmissionPipelineStatus(std::chrono::nanoseconds wait_before_drop,
                             std::chrono::nanoseconds max_wait_before_drop_fragments,
                             std::chrono::nanoseconds wait_before_close)
      : wait_before_drop(wait_before_drop),
        max_wait_before_drop_fragments(max_wait_before_drop_fragments),
        wait_before_close(wait_before_close) {}

  // Constant after construction.
  const std::chrono::nanoseconds wait_before_drop;
  const std::chrono::nanoseconds max_wait_before_drop_fragments;
  const std::chrono::nanoseconds wait_before_close;

  void disable() { disabled_.store(true, std::memory_order_relaxed); }
  bool is_disabled() const { return disabled_.load(std::memory_order_relaxed); }

  // A queue's congestion bit: droppable messages for it are dropped without waiting.
  bool is_congested(std::uint8_t bit) const { return (congested_.load(std::memory_order_relaxed) & bit) != 0; }
  void set_congested(std::uint8_t bit) { congested_.fetch_or(bit, std::memory_order_relaxed); }
  void clear_congested(std::uint8_t bit) { congested_.fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_relaxed); }
  std::uint8_t congested() const { return congested_.load(std::memory_order_relaxed); }

  // A queue's pending bit: written since the consumer last found it empty.
  void mark_pending(std::uint8_t bit) { pending_.fetch_or(bit, std::memory_order_relaxed); }
  void clear_pending(std::uint8_t bit) { pending_.fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_relaxed); }
  std::uint8_t pending() const { return pending_.load(std::memory_order_relaxed); }

  // A queue's waiting bit: the producer holding its StageIn waits for a free batch (set and
  // cleared by that producer, so by one thread at a time).
  void set_waiting(std::uint8_t bit) { waiting_.fetch_or(bit, std::memory_order_relaxed); }
  void clear_waiting(std::uint8_t bit) { waiting_.fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_relaxed); }
  bool is_waiting(std::uint8_t bit) const { return (waiting_.load(std::memory_order_relaxed) & bit) != 0; }

 private:
  std::atomic<bool> disabled_{false};
  std::atomic<std::uint8_t> congested_{0};
  std::atomic<std::uint8_t> pending_{0};
  std::atomic<std::uint8_t> waiting_{0};
};

// The batching back-off of one queue: whether the consumer is waiting for the current batch
// to fill, the payload bytes a producer last published, and when the current batch got its
// first write (pipeline microseconds). Relaxed atomics, each on its own line.
struct AtomicBackoff {
  alignas(128) std::atomic<bool> active{false};
  alignas(128) std::atomic<std::uint16_t> bytes{0};
  alignas(128) std::atomic<std::uint32_t> first_write{0};
};

// A queue's partly filled batch, shared by both halves.
class Current {
 public:
  using Slot = sync::Mutex<std::optional<WBatch>>;

  Current(std::shared_ptr<TransmissionPipelineStatus> status, std::uint8_t bit)
      : status_(std::move(status)), bit_(bit) {}

  Slot& slot() { return slot_; }
  TransmissionPipelineStatus& status() const { return *status_; }
  std::uint8_t bit() const { return bit_; }

 private:
  Slot slot_;
  const std::shared_ptr<TransmissionPipelineStatus> status_;
  const std::uint8_t bit_;
};

// The stop text when a pipeline lock is found poisoned.
inline constexpr std::string_view kPipelineLockInvariant =
    "a transmission pipeline lock is never taken after a thread failed while holding it";

// Producer end of the way out. Used under the StageIn mutex.
class StageInOut {
 public:
  // `wake_on_push` off: move_batch and notify leave the consumer asleep (the pushing thread
  // writes, or wakes it itself).
  StageInOut(sync::event::Notifier out, RingWriter<WBatch> ring, std::shared_ptr<AtomicBackoff> backoff,
             bool wake_on_push = true)
      : out_(std::move(out)), ring_(std::move(ring)), backoff_(std::move(backoff)), wake_on_push_(wake_on_push) {}

  // Hands a full batch to the consumer and wakes it. A full ring discards the batch (only an
  // ephemeral one can find it full).
  void move_batch(WBatch batch);
  // Publishes the current batch's payload bytes; wakes the consumer unless it backs off.
  void notify(std::uint16_t bytes);
  // Wakes the consumer whatever the settings: a producer is about to wait for a free batch.
  void wake();
  bool wakes_on_push() const { return wake_on_push_; }

  AtomicBackoff& backoff() const { return *backoff_; }

 private:
  sync::event::Notifier out_;
  RingWriter<WBatch> ring_;
  std::shared_ptr<AtomicBackoff> backoff_;
  bool wake_on_push_;
};

// Producer end of the way back. Used under the StageIn mutex (and by close paths that put a
// message into the pipeline themselves).
// A wait for a returned batch lasts as long as the link's peer takes nothing (up to the push's
// deadline, which for a message that must not be dropped may be seconds or none). On a worker
// of the runtime's pools it runs in a blocking section: a stand-in runs the worker's other
// tasks meanwhile (the reading of other links that this thread forwards for, their lease
// timers), so only the pushing task waits (the reading of the link whose message this is,
// when a node forwards), as the congestion control means it to.
class StageInRefill {
 public:
  StageInRefill(RingReader<WBatch> ring, sync::event::Waiter refill, std::size_t allocated, std::size_t max,
                BatchConfig config)
      : ring_(std::move(ring)), refill_(std::move(refill)), allocated_(allocated), max_(max), config_(config) {}

  // A returned batch, or a new one while fewer than the queue size exist; nothing otherwise.
  // Neither is prepared: the caller clears it.
  std::optional<WBatch> pull();
  // Waits for a returned batch: true when one was announced, false when the consumer is gone.
  bool wait() const;
  // The same until `deadline` (of the steady clock): nothing when the deadline came first.
  std::optional<bool> wait_until(std::chrono::steady_clock::time_point deadline) const;

  std::size_t allocated() const { return allocated_; }

 private:
  RingReader<WBatch> ring_;
  sync::event::Waiter refill_;
  std::size_t allocated_;
  const std::size_t max_;
  const BatchConfig config_;
};

// The producer side of one queue. Used with its mutex held.
class StageIn {
 public:
  StageIn(StageInRefill s_ref, StageInOut s_out, std::shared_ptr<Current> current, TransportPriorityTx priority_tx,
          BatchConfig config, bool batching, std::shared_ptr<const PipelineClock> clock)
      : s_ref_(std::move(s_ref)),
        s_out_(std::move(s_out)),
        current_(std::move(current)),
        priority_tx_(std::move(priority_tx)),
        config_(config),
        batching_(batching),
        clock_(std::move(clock)) {}

  // Serialises `msg` into the queue: into the current batch's open Frame, a new Frame with the
  // next sequence number of its reliability, a fresh batch, or fragments. Waits for a free
  // batch until `deadline`; false when none came (the message is dropped, its sequence number
  // given back or a drop fragment sent after a partly sent message); TransportClosed when the
  // consumer is gone. A message that cannot be cut into fragments at all is dropped with a
  // warning and answers true.
  PushResult push_network_message(const message::NetworkMessageRef& msg, protocol::Priority priority,
                                  Deadline& deadline);

  // Appends `msg` to the current batch (or a fresh one) and sends that batch at once. Waits
  // for a free batch until `deadline`: false when none came, or when the message does not fit
  // even an empty batch; TransportClosed when the consumer is gone.
  PushResult push_transport_message(const message::TransportMessage& msg, Deadline& deadline);

  StageInRefill& refill_side() { return s_ref_; }
  StageInOut& out_side() { return s_out_; }
  Current& current() { return *current_; }

 private:
  using CurrentGuard = Current::Slot::Guard;
  enum class Acquired { Batch, Dropped, Closed };

  // A batch to write into: the current one as it is, else a free one prepared again. Waits
  // with the Current lock held (`current`) until `deadline` when none is free.
  Acquired acquire(CurrentGuard& current, Deadline& deadline, std::optional<WBatch>& out);
  // Keeps or sends the written batch, releasing `current` before publishing.
  void finish(std::optional<CurrentGuard>& current, WBatch batch, const message::NetworkMessageRef& msg);
  PushResult fragment(std::optional<CurrentGuard>& current, TransportChannelTx& channel, WBatch empty,
                      const message::NetworkMessageRef& msg, protocol::Priority priority, std::uint32_t sn,
                      Deadline& deadline);

  StageInRefill s_ref_;
  StageInOut s_out_;
  std::shared_ptr<Current> current_;
  TransportPriorityTx priority_tx_;
  // Empty between pushes; holds the message being cut into fragments.
  buffers::QBuf fragbuf_;
  const BatchConfig config_;
  const bool batching_;
  const std::shared_ptr<const PipelineClock> clock_;
};

// A non-blocking pull: nothing, a batch, or "look again in N microseconds".
struct BackOff {
  std::uint32_t micros;
  friend bool operator==(BackOff, BackOff) = default;
};
using TryPull = std::variant<std::monostate, WBatch, BackOff>;

struct PulledBatch {
  WBatch batch;
  protocol::Priority priority;
};
using StagePull = std::variant<std::monostate, PulledBatch, BackOff>;

// Consumer end of the way out of one queue. Used by the link's one writer.
class StageOutIn {
 public:
  StageOutIn(RingReader<WBatch> ring, std::shared_ptr<Current> current, std::shared_ptr<AtomicBackoff> backoff,
             std::uint32_t threshold, std::shared_ptr<const PipelineClock> clock)
      : ring_(std::move(ring)),
        current_(std::move(current)),
        backoff_(std::move(backoff)),
        threshold_(threshold),
        clock_(std::move(clock)) {}

  // A full batch if one waits; else the current batch unless producers are still filling it
  // (back off until the batching time limit after its first write, or 0 while a producer
  // holds it); nothing when the queue is empty or its current batch has no payload. Never
  // waits.
  TryPull try_pull();
  // A full batch waits (the next try_pull takes it without a back-off).
  bool has_full() const { return ring_.has_value(); }

  // With the Current lock held by the caller (`current`): every full batch, then the
  // current one unless it has no payload.
  void drain(Current::Slot::Guard& current, std::vector<WBatch>& out);
  // Every full batch only.
  void drain_full(std::vector<WBatch>& out);

  Current& current() { return *current_; }

 private:
  RingReader<WBatch> ring_;
  std::shared_ptr<Current> current_;
  std::shared_ptr<AtomicBackoff> backoff_;
  const std::uint32_t threshold_;
  std::uint16_t last_bytes_ = 0;
  const std::shared_ptr<const PipelineClock> clock_;
};

// Consumer end of the way back of one queue.
class StageOutRefill {
 public:
  StageOutRefill(sync::event::Notifier refill, RingWriter<WBatch> ring)
      : refill_(std::move(refill)), ring_(std::move(ring)) {}

  // Returns a sent batch and wakes a producer waiting for one.
  void refill(WBatch batch);

 private:
  sync::event::Notifier refill_;
  RingWriter<WBatch> ring_;
};

// The consumer side of one queue.
struct StageOut {
  StageOutIn s_in;
  StageOutRefill s_ref;
  // The queue's own out event, when the pipeline has one per queue.
  std::optional<sync::event::Waiter> out;
};

}  // namespace qurel::transport
