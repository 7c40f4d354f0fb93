#include <qurel/protocol/timestamp.hpp>

namespace qurel::protocol {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kFractionScale = std::uint64_t{1} << 32;

NTP64 from_secs_nanos(std::uint64_t secs, std::uint64_t nanos) {
  // nanos < 10^9 < 2^30, so nanos << 32 fits in 64 bits.
  const std::uint64_t fraction = (nanos << 32) / kNanosPerSecond;
  return NTP64(((secs & 0xFFFF'FFFF) << 32) | fraction);
}

}  // namespace

NTP64 NTP64::from_duration(std::chrono::nanoseconds since_epoch) {
  if (since_epoch.count() < 0) {
    return NTP64();
  }
  const auto ns = static_cast<std::uint64_t>(since_epoch.count());
  return from_secs_nanos(ns / kNanosPerSecond, ns % kNanosPerSecond);
}

NTP64 NTP64::from_unix_us(std::uint64_t us) { return from_secs_nanos(us / 1'000'000, (us % 1'000'000) * 1000); }

NTP64 NTP64::now() { return from_duration(std::chrono::system_clock::now().time_since_epoch()); }

NTP64::SecsNanos NTP64::to_secs_nanos() const {
  // fraction < 2^32 and 10^9 < 2^30: the product fits in 64 bits.
  const std::uint64_t nanos = (std::uint64_t{fraction()} * kNanosPerSecond + kFractionScale - 1) / kFractionScale;
  if (nanos == kNanosPerSecond) {
    return SecsNanos{std::uint64_t{seconds()} + 1, 0};
  }
  return SecsNanos{seconds(), static_cast<std::uint32_t>(nanos)};
}

std::chrono::nanoseconds NTP64::to_duration() const {
  const SecsNanos sn = to_secs_nanos();
  return std::chrono::seconds(sn.secs) + std::chrono::nanoseconds(sn.nanos);
}

std::uint64_t NTP64::to_unix_us() const {
  const SecsNanos sn = to_secs_nanos();
  return sn.secs * 1'000'000 + sn.nanos / 1000;
}

}  // namespace qurel::protocol
