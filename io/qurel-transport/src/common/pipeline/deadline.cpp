#include <qurel/transport/internal/common/pipeline/deadline.hpp>
#include <qurel/log/log.hpp>

#include <fmt/format.h>

namespace qurel::transport {

namespace {

using std::chrono::nanoseconds;
using DeadlineInstant = Deadline::time_point;

// at + d, or nothing when it cannot be represented.
std::optional<DeadlineInstant> later_by(DeadlineInstant at, nanoseconds d) {
  if (d > DeadlineInstant::max() - at) return std::nullopt;
  return at + d;
}

nanoseconds doubled(nanoseconds d) { return d > nanoseconds::max() / 2 ? nanoseconds::max() : d * 2; }

}  // namespace

std::string to_string(const WaitTime& wait) {
  return fmt::format("WaitTime {{ wait_time: {}ns, max_wait_time: {} }}", wait.wait_time.count(),
                     wait.max_wait_time ? fmt::format("Some({}ns)", wait.max_wait_time->count()) : "None");
}

Deadline::State Deadline::compute(time_point now) {
  if (state_ != State::NotComputed) return state_;
  if (wait_.wait_time <= nanoseconds::zero()) {
    state_ = State::NoWait;
  } else if (auto at = later_by(now, wait_.wait_time)) {
    state_ = State::At;
    instant_ = *at;
  } else {
    state_ = State::Unbounded;
  }
  return state_;
}

void Deadline::advance(time_point now) {
  if (compute(now) != State::At) return;
  wait_.wait_time = doubled(wait_.wait_time);
  if (!wait_.max_wait_time) return;
  nanoseconds& left = *wait_.max_wait_time;
  nanoseconds step = wait_.wait_time;
  if (left == nanoseconds::zero()) {
    QLOG(trace, "qurel::transport::pipeline", "Backoff increase limit reached");
    return;
  }
  if (left <= step) step = left;
  left -= step;
  if (auto at = later_by(instant_, step)) {
    instant_ = *at;
  } else {
    state_ = State::Unbounded;
  }
}

}  // namespace qurel::transport
