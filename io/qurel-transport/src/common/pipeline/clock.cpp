#include <qurel/transport/internal/common/pipeline/clock.hpp>

namespace qurel::transport {

namespace {

class SteadyPipelineClock final : public PipelineClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const PipelineClock> steady_pipeline_clock() {
  // Never destroyed: the runtime's threads may still read it while the exit destroys statics.
  static const auto& clock = *new std::shared_ptr<const PipelineClock>(std::make_shared<const SteadyPipelineClock>());
  return clock;
}

std::chrono::steady_clock::time_point local_epoch() {
  static const auto epoch = std::chrono::steady_clock::now();
  return epoch;
}

std::uint32_t pipeline_micros(std::chrono::steady_clock::time_point now) {
  const auto since = now - local_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace qurel::transport
