// Every: the schedule of a periodic report (the NACK statistics every 10 s, the NACK round-trip
// report every 2 s): due once its period has passed since it started, restarted when the report
// was made. It takes the instants it is asked at.
// Thread safety: a plain object.
#pragma once

#include <chrono>

namespace velko::media {

class Every {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  Every(std::chrono::steady_clock::duration period, Instant start) : period_(period), start_(start) {}

  bool due(Instant now) const { return now - start_ >= period_; }
  void restart(Instant now) { start_ = now; }

 private:
  std::chrono::steady_clock::duration period_;
  Instant start_;
};

}  // namespace velko::media
