// The time source of the transmission pipeline, a seam so that tests move time themselves:
// congestion deadlines and the batching back-off read it. Pipeline timestamps are 32-bit
// microsecond counts since LOCAL_EPOCH (local_epoch()), a steady-clock instant taken on first
// use; they wrap after about 71.6 minutes, and differences between them are floored at zero.
// Thread safety: now() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace qurel::transport {

class PipelineClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~PipelineClock() = default;
  virtual time_point now() const = 0;
};

// The steady clock, shared by every pipeline that is given no other.
std::shared_ptr<const PipelineClock> steady_pipeline_clock();

// LOCAL_EPOCH: the process-wide instant pipeline timestamps count from.
std::chrono::steady_clock::time_point local_epoch();

// Microseconds from LOCAL_EPOCH to `now`, truncated to 32 bits; 0 for an instant before it.
std::uint32_t pipeline_micros(std::chrono::steady_clock::time_point now);

// later - earlier in 32-bit wrapping microseconds, 0 when later is the smaller.
constexpr std::uint32_t elapsed_micros(std::uint32_t earlier, std::uint32_t later) {
  return later >= earlier ? later - earlier : 0;
}

}  // namespace qurel::transport
