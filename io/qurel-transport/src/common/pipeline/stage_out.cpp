#include <qurel/transport/internal/common/pipeline/stage.hpp>

#include <qurel/result/assert.hpp>

#include <utility>

namespace qurel::transport {

TryPull StageOutIn::try_pull() {
  if (auto batch = ring_.pull()) {
    backoff_->active.store(false, std::memory_order_relaxed);
    return std::move(*batch);
  }
  if (backoff_->active.load(std::memory_order_relaxed)) {
    const std::uint16_t bytes = backoff_->bytes.load(std::memory_order_relaxed);
    const bool grew = bytes != last_bytes_;
    last_bytes_ = bytes;
    if (grew) {
      // Producers are still writing: wait for them up to the batching time limit.
      const std::uint32_t elapsed = elapsed_micros(backoff_->first_write.load(std::memory_order_relaxed),
                                                   pipeline_micros(clock_->now()));
      if (elapsed < threshold_) {
        backoff_->active.store(true, std::memory_order_relaxed);
        return BackOff{threshold_ - elapsed};
      }
    }
  }
  auto current = current_->slot().try_lock(kPipelineLockInvariant);
  if (!current) {
    backoff_->active.store(true, std::memory_order_relaxed);
    return BackOff{0};
  }
  backoff_->active.store(false, std::memory_order_relaxed);
  // Full batches go first, keeping the queue's order.
  if (auto batch = ring_.pull()) return std::move(*batch);
  current_->status().clear_pending(current_->bit());
  // A batch without payload is what a message that could not be written left behind: it
  // stays for the next push instead of going on the wire empty.
  if (!(*current)->has_value() || (**current)->is_empty()) return std::monostate{};
  WBatch batch = std::move(***current);
  (*current)->reset();
  return batch;
}

void StageOutIn::drain(Current::Slot::Guard& current, std::vector<WBatch>& out) {
  while (auto batch = ring_.pull()) out.push_back(std::move(*batch));
  if (current->has_value() && !(*current)->is_empty()) {
    out.push_back(std::move(**current));
    current->reset();
  }
}

void StageOutIn::drain_full(std::vector<WBatch>& out) {
  while (auto batch = ring_.pull()) out.push_back(std::move(*batch));
}

void StageOutRefill::refill(WBatch batch) {
  batch.clear();  // a fragment's payload it refers to is released now, not when it is reused
  const bool refused = ring_.push(std::move(batch)).has_value();
  QUREL_ASSERT(!refused, "a queue never holds more batches than its refill ring has slots");
  (void)refill_.notify();  // no producer left: nobody to wake
}

}  // namespace qurel::transport
