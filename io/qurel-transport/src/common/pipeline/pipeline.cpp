#include <qurel/transport/internal/common/pipeline/pipeline.hpp>

#include <qurel/config/sections/transport_link.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/blocking_section.hpp>

#include <fmt/format.h>

#include <bit>
#include <thread>

#include <utility>

namespace qurel::transport {

static_assert(static_cast<std::uint8_t>(config::QueueAllocMode::Lazy) == 1,
              "the pipeline configuration's default allocation is Lazy");

struct TransmissionPipelineProducer::Stages {
  std::vector<std::unique_ptr<sync::Mutex<StageIn>>> stages;
  // Each queue's consumer event, reachable without the stage's lock.
  std::vector<sync::event::Notifier> wakers;
};

namespace {

using protocol::Priority;

std::uint8_t queue_bit(std::size_t index) { return static_cast<std::uint8_t>(1u << (index % 8)); }

std::chrono::nanoseconds wait_from_micros(std::int64_t micros) {
  if (micros < 0 || micros > std::chrono::nanoseconds::max().count() / 1000) return std::chrono::nanoseconds::max();
  return std::chrono::microseconds(micros);
}

std::uint32_t whole_micros(std::chrono::nanoseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return static_cast<std::uint32_t>(us);
}

Priority priority_of_queue(std::size_t index) {
  auto p = protocol::priority_try_from(static_cast<std::uint8_t>(index));
  QUREL_ASSERT(index <= 0xFF && p.has_value(), "a pipeline queue index is a priority");
  return *p;
}

// A producer holds Current while it waits for a free batch, which only this consumer gives
// back: waiting for it without a bound could wait as long as that producer's own wait.
std::optional<Current::Slot::Guard> lock_current_until(Current& current,
                                                       std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto guard = current.slot().try_lock(kPipelineLockInvariant)) return guard;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Queue `index`'s StageIn, locked. Its holder may be waiting for a free batch, for as long as
// its message may wait: a thread that finds it so waits for the lock in a blocking section, as
// the holder waits for its batch (stage.hpp), so that the worker's other tasks go on. A holder
// that only writes its message lets go within microseconds: that lock is taken again at once.
sync::Mutex<StageIn>::Guard lock_stage(sync::Mutex<StageIn>& stage, const TransmissionPipelineStatus& status,
                                       std::uint8_t bit) {
  for (;;) {
    if (auto guard = stage.try_lock(kPipelineLockInvariant)) return std::move(*guard);
    if (status.is_waiting(bit)) {
      return runtime::blocking_section([&] { return stage.lock(kPipelineLockInvariant); });
    }
    std::this_thread::yield();
  }
}

}  // namespace

TransmissionPipelineConf TransmissionPipelineConf::from_queue_conf(const config::QueueConf& queue, BatchConfig batch) {
  TransmissionPipelineConf conf;
  conf.wait_before_drop = wait_from_micros(queue.congestion_control.drop.wait_before_drop);
  conf.max_wait_before_drop_fragments = wait_from_micros(queue.congestion_control.drop.max_wait_before_drop_fragments);
  conf.wait_before_close = wait_from_micros(queue.congestion_control.block.wait_before_close);
  conf.batching_time_limit = std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(queue.batching.time_limit, std::chrono::milliseconds::max().count() / 1'000'000)));
  const auto sizes = queue.size.as_array();
  for (std::size_t i = 0; i < sizes.size(); ++i) conf.queue_size[i] = static_cast<std::size_t>(sizes[i]);
  conf.batch = batch;
  conf.batching = queue.batching.enabled;
  conf.allocation = queue.allocation.mode;
  return conf;
}

// ---------------------------------------------------------------------------------------------
// Making the pipeline

std::pair<TransmissionPipelineProducer, TransmissionPipelineConsumer> TransmissionPipeline::make(
    const TransmissionPipelineConf& conf, std::span<const TransportPriorityTx> priority_tx, bool per_queue_events,
    std::shared_ptr<const PipelineClock> clock) {
  QUREL_ASSERT(!priority_tx.empty() && priority_tx.size() <= protocol::kPriorityCount,
               "a pipeline has one queue or one per priority");
  if (!clock) clock = steady_pipeline_clock();
  auto status = std::make_shared<TransmissionPipelineStatus>(conf.wait_before_drop,
                                                             conf.max_wait_before_drop_fragments, conf.wait_before_close);
  auto [shared_out, shared_waiter] = sync::event::make();
  const bool single = priority_tx.size() == 1;
  const std::uint32_t threshold = whole_micros(conf.batching_time_limit);

  auto stages_in = std::make_shared<TransmissionPipelineProducer::Stages>();
  std::vector<StageOut> stages_out;
  stages_out.reserve(priority_tx.size());
  for (std::size_t i = 0; i < priority_tx.size(); ++i) {
    const std::size_t size = conf.queue_size[single ? static_cast<std::size_t>(Priority::Data) : i];
    QUREL_ASSERT(size >= 1 && size <= RBLEN,
                 fmt::format("a pipeline queue holds 1 to {} batches, not {}", RBLEN, size));
    auto [refill_writer, refill_reader] = make_ring<WBatch>();
    std::size_t allocated = 0;
    if (conf.allocation == config::QueueAllocMode::Init) {
      for (; allocated < size; ++allocated) (void)refill_writer.push(WBatch::create(conf.batch));
    }
    auto [refill_notifier, refill_waiter] = sync::event::make();
    std::optional<sync::event::Waiter> own_waiter;
    sync::event::Notifier out = shared_out;
    if (per_queue_events) {
      auto [n, w] = sync::event::make();
      out = std::move(n);
      own_waiter.emplace(std::move(w));
    }
    auto [out_writer, out_reader] = make_ring<WBatch>();
    auto current = std::make_shared<Current>(status, queue_bit(i));
    auto backoff = std::make_shared<AtomicBackoff>();
    backoff->first_write.store(pipeline_micros(clock->now()), std::memory_order_relaxed);

    stages_in->wakers.push_back(out);
    stages_in->stages.push_back(std::make_unique<sync::Mutex<StageIn>>(
        StageInRefill(std::move(refill_reader), std::move(refill_waiter), allocated, size, conf.batch),
        StageInOut(std::move(out), std::move(out_writer), backoff, conf.wake_on_push), current, priority_tx[i], conf.batch,
        conf.batching, clock));
    stages_out.push_back(StageOut{StageOutIn(std::move(out_reader), current, backoff, threshold, clock),
                                  StageOutRefill(std::move(refill_notifier), std::move(refill_writer)),
                                  std::move(own_waiter)});
  }
  std::optional<sync::event::Waiter> consumer_waiter;
  if (!per_queue_events) consumer_waiter.emplace(std::move(shared_waiter));
  return {TransmissionPipelineProducer(std::move(stages_in), status),
          TransmissionPipelineConsumer(std::move(stages_out), status, std::move(consumer_waiter))};
}

// ---------------------------------------------------------------------------------------------
// Producer

PushResult TransmissionPipelineProducer::push_network_message(const message::NetworkMessageRef& msg) const {
  const message::QoSType qos = msg.qos();
  const bool single = stages_->stages.size() == 1;
  const std::size_t index = single ? 0 : static_cast<std::size_t>(qos.priority());
  const Priority priority = single ? Priority::Data : qos.priority();
  QUREL_ASSERT(index < stages_->stages.size(), "a pipeline with several queues has one per priority");
  const bool droppable =
      !(msg.reliability() == protocol::Reliability::Reliable && (qos.is_block() || qos.is_block_first()));
  const std::uint8_t bit = queue_bit(index);
  if (droppable && status_->is_congested(bit)) return false;

  Deadline deadline(droppable ? WaitTime{status_->wait_before_drop, status_->max_wait_before_drop_fragments}
                              : WaitTime{status_->wait_before_close, std::nullopt});
  auto stage = lock_stage(*stages_->stages[index], *status_, bit);
  if (droppable && status_->is_congested(bit)) return false;
  PushResult pushed = stage->push_network_message(msg, priority, deadline);
  if (pushed && !*pushed) {
    status_->set_congested(bit);
    // The deadline has passed: this only succeeds if a batch came back meanwhile.
    pushed = stage->push_network_message(msg, priority, deadline);
    if (pushed && *pushed) status_->clear_congested(bit);
  }
  return pushed;
}

PushResult TransmissionPipelineProducer::push_transport_message(std::size_t queue, const message::TransportMessage& msg,
                                                               std::chrono::nanoseconds wait) const {
  QUREL_ASSERT(queue < stages_->stages.size(), "a transport message goes to one of the pipeline's queues");
  Deadline deadline(WaitTime{wait, std::nullopt});
  auto stage = lock_stage(*stages_->stages[queue], *status_, queue_bit(queue));
  return stage->push_transport_message(msg, deadline);
}

void TransmissionPipelineProducer::disable() const {
  status_->disable();
  std::vector<sync::Mutex<StageIn>::Guard> locked;
  locked.reserve(stages_->stages.size());
  for (auto& stage : stages_->stages) {
    locked.push_back(stage->lock(kPipelineLockInvariant));
    locked.back()->out_side().notify(0xFFFF);
    locked.back()->out_side().wake();
  }
}

void TransmissionPipelineProducer::wake(std::size_t queue) const {
  QUREL_ASSERT(queue < stages_->wakers.size(), "a woken queue is one of the pipeline's queues");
  (void)stages_->wakers[queue].notify();  // no consumer left: nobody to wake
}

std::size_t TransmissionPipelineProducer::queue_count() const { return stages_->stages.size(); }

sync::Mutex<StageIn>& TransmissionPipelineProducer::stage(std::size_t i) const {
  QUREL_ASSERT(i < stages_->stages.size(), "a stage index names one of the pipeline's queues");
  return *stages_->stages[i];
}

// ---------------------------------------------------------------------------------------------
// Consumer

TransmissionPipelineConsumer::~TransmissionPipelineConsumer() = default;

StagePull TransmissionPipelineConsumer::stage_pull() {
  for (;;) {
    const std::uint8_t pending = status_->pending();
    if (pending == 0) return std::monostate{};
    const auto index = static_cast<std::size_t>(std::countr_zero(pending));
    QUREL_ASSERT(index < stages_.size(), "a pending bit names one of the pipeline's queues");
    TryPull pulled = stages_[index].s_in.try_pull();
    if (auto* batch = std::get_if<WBatch>(&pulled)) return PulledBatch{std::move(*batch), priority_of_queue(index)};
    // Strict priority: a queue still being filled holds back the less urgent ones.
    if (auto* backoff = std::get_if<BackOff>(&pulled)) return *backoff;
  }
}

void TransmissionPipelineConsumer::refill(WBatch batch, Priority priority) {
  if (batch.is_ephemeral()) return;
  const auto index = static_cast<std::size_t>(priority);
  QUREL_ASSERT(index < stages_.size(), "a batch is given back to one of the pipeline's queues");
  stages_[index].s_ref.refill(std::move(batch));
  status_->clear_congested(queue_bit(index));
}

std::vector<PulledBatch> TransmissionPipelineConsumer::drain(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::optional<Current::Slot::Guard>> locked;
  locked.reserve(stages_.size());
  for (auto& stage : stages_) locked.push_back(lock_current_until(stage.s_in.current(), deadline));
  std::vector<PulledBatch> out;
  std::vector<WBatch> batches;
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    batches.clear();
    if (locked[i]) {
      stages_[i].s_in.drain(*locked[i], batches);
    } else {
      stages_[i].s_in.drain_full(batches);
    }
    for (auto& batch : batches) out.push_back(PulledBatch{std::move(batch), priority_of_queue(i)});
  }
  return out;
}

bool TransmissionPipelineConsumer::has_pending() const { return status_->pending() != 0; }

bool TransmissionPipelineConsumer::has_full() const {
  const std::uint8_t pending = status_->pending();
  if (pending == 0) return false;
  const auto index = static_cast<std::size_t>(std::countr_zero(pending));
  return index < stages_.size() && stages_[index].s_in.has_full();
}

bool SplitTransmissionPipelineConsumer::has_pending() const {
  return (status_->pending() & queue_bit(static_cast<std::size_t>(priority_))) != 0;
}

std::vector<SplitTransmissionPipelineConsumer> TransmissionPipelineConsumer::split() && {
  QUREL_ASSERT(!out_.has_value(), "only a pipeline made with per-queue events is split");
  std::vector<SplitTransmissionPipelineConsumer> out;
  out.reserve(stages_.size());
  for (std::size_t i = 0; i < stages_.size(); ++i) {
    out.push_back(SplitTransmissionPipelineConsumer(std::move(stages_[i]), status_, priority_of_queue(i)));
  }
  stages_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Split consumer

void SplitTransmissionPipelineConsumer::refill(WBatch batch) {
  if (batch.is_ephemeral()) return;
  stage_.s_ref.refill(std::move(batch));
  status_->clear_congested(queue_bit(static_cast<std::size_t>(priority_)));
}

std::vector<PulledBatch> SplitTransmissionPipelineConsumer::drain(std::chrono::steady_clock::time_point deadline) {
  auto current = lock_current_until(stage_.s_in.current(), deadline);
  std::vector<WBatch> batches;
  if (current) {
    stage_.s_in.drain(*current, batches);
  } else {
    stage_.s_in.drain_full(batches);
  }
  std::vector<PulledBatch> out;
  for (auto& batch : batches) out.push_back(PulledBatch{std::move(batch), priority_});
  return out;
}

}  // namespace qurel::transport
