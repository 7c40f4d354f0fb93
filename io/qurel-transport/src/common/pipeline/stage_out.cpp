#include <qurel/transport/common/pipeline/stage.hpp>

#include <qurel/result/assert.hpp>

#include <utility>

namespace qurel::transport {

void StageOutIn::drain(Current::Slot::Guard& current, std::vector<WBatch>& out) {
  while (auto batch = ring_.pull()) out.push_back(std::move(*batch));
  if (current->has_value()) {
    out.push_back(std::move(**current));
    current->reset();
  }
}

void StageOutRefill::refill(WBatch batch) {
  const bool refused = ring_.push(std::move(batch)).has_value();
  QUREL_ASSERT(!refused, "a queue never holds more batches than its refill ring has slots");
  (void)refill_.notify();  // no producer left: nobody to wake
}

}  // namespace qurel::transport
