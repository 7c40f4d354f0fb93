// HLC: a hybrid logical clock. Issues timestamps that strictly increase even when the
// physical clock stalls or steps back, and absorbs received timestamps so that the next one
// issued is later than anything seen. The low 4 bits of the NTP64 time serve as a logical
// counter: a new time is max(now with those bits cleared, last + 1).
// A received timestamp more than `max_delta` ahead of the local clock is rejected.
// Thread safety: every member is safe to call from any thread at once.
#pragma once

#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/timestamp.hpp>
#include <qurel/result/result.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace qurel::protocol {

class HLC {
 public:
  // The physical clock; must be safe to call from any thread.
  using Clock = std::function<NTP64()>;

  static constexpr std::uint64_t kCounterBits = 4;
  static constexpr std::uint64_t kCounterMask = (std::uint64_t{1} << kCounterBits) - 1;
  static constexpr std::chrono::milliseconds kDefaultMaxDelta{500};

  // `clock` defaults to the system clock.
  explicit HLC(QurelIdProto id, std::chrono::nanoseconds max_delta = kDefaultMaxDelta,
               Clock clock = &NTP64::now);

  const QurelIdProto& get_id() const { return id_; }
  std::chrono::nanoseconds max_delta() const { return max_delta_; }

  // A timestamp later than every one this clock issued or accepted before.
  Timestamp new_timestamp();

  // Absorbs a received timestamp. Error (the clock unchanged): its time lies more than
  // max_delta ahead of the local clock; callers drop or re-stamp the data.
  QResult<void> update_with_timestamp(const Timestamp& ts);

 private:
  // Constant after construction.
  const QurelIdProto id_;
  const std::chrono::nanoseconds max_delta_;
  const std::uint64_t max_delta_ntp64_;
  const Clock clock_;
  // The last time issued or accepted; only grows.
  std::atomic<std::uint64_t> last_{0};
};

}  // namespace qurel::protocol
