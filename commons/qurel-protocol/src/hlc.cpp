#include <qurel/protocol/hlc.hpp>

#include <algorithm>

namespace qurel::protocol {

HLC::HLC(QurelIdProto id, std::chrono::nanoseconds max_delta, Clock clock)
    : id_(id),
      max_delta_(max_delta),
      max_delta_ntp64_(NTP64::from_duration(max_delta).as_u64()),
      clock_(std::move(clock)) {}

Timestamp HLC::new_timestamp() {
  const std::uint64_t now = clock_().as_u64() & ~kCounterMask;
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return Timestamp{NTP64(next), id_};
}

QResult<void> HLC::update_with_timestamp(const Timestamp& ts) {
  const std::uint64_t now = clock_().as_u64();
  const std::uint64_t incoming = ts.time.as_u64();
  // Written as a difference so that a clock near the top of the range cannot wrap.
  if (incoming > now && incoming - now > max_delta_ntp64_) {
    return std::unexpected(QERR("incoming timestamp from {} exceeding delta {}ms is rejected: {} vs. now: {}", ts.id,
                                std::chrono::duration_cast<std::chrono::milliseconds>(max_delta_).count(), ts.time,
                                NTP64(now)));
  }
  std::uint64_t last = last_.load(std::memory_order_relaxed);
  while (incoming > last && !last_.compare_exchange_weak(last, incoming, std::memory_order_relaxed)) {
  }
  return {};
}

}  // namespace qurel::protocol
