// FakePipelineClock: a pipeline clock that only moves when the test moves it. It starts one
// second after LOCAL_EPOCH, so pipeline timestamps start at 1,000,000 microseconds.
// Thread safety: now() and advance() may be called from any thread.
#pragma once

#include <qurel/transport/internal/common/pipeline/clock.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qurel::transport_test {

class FakePipelineClock final : public transport::PipelineClock {
 public:
  time_point now() const override {
    return transport::local_epoch() + std::chrono::nanoseconds(since_epoch_.load(std::memory_order_acquire));
  }
  void advance(std::chrono::nanoseconds d) { since_epoch_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<std::int64_t> since_epoch_{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};
};

}  // namespace qurel::transport_test
