// NTP64: a 64-bit NTP-format time: seconds since the Unix epoch in the upper 32 bits, the
// binary fraction of a second in the lower 32 bits. Every conversion between it and
// durations goes through here so that all users round the same way: a duration becomes a
// fraction truncated; a fraction becomes nanoseconds rounded up.
// Timestamp: an NTP64 time and the id of the clock that made it, ordered by time, then id.
// Thread safety: plain value types.
#pragma once

#include <qurel/protocol/qurel_id.hpp>

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qurel::protocol {

class NTP64 {
 public:
  constexpr NTP64() = default;
  constexpr explicit NTP64(std::uint64_t value) : value_(value) {}

  // Seconds in the upper 32 bits (they wrap after the year 2106), fraction = nanoseconds x
  // 2^32 / 10^9 truncated. A negative duration (before the epoch) gives 0.
  static NTP64 from_duration(std::chrono::nanoseconds since_epoch);
  // t / 10^6 seconds and (t mod 10^6) x 1000 nanoseconds, as from_duration.
  static NTP64 from_unix_us(std::uint64_t us);
  // The system clock's current time.
  static NTP64 now();

  constexpr std::uint64_t as_u64() const { return value_; }
  constexpr std::uint32_t seconds() const { return static_cast<std::uint32_t>(value_ >> 32); }
  constexpr std::uint32_t fraction() const { return static_cast<std::uint32_t>(value_); }

  struct SecsNanos {
    std::uint64_t secs;
    std::uint32_t nanos;  // below 10^9
    friend bool operator==(const SecsNanos&, const SecsNanos&) = default;
  };
  // nanos = ceiling(fraction x 10^9 / 2^32); a ceiling of exactly 10^9 counts as one more
  // second and 0 nanoseconds.
  SecsNanos to_secs_nanos() const;
  std::chrono::nanoseconds to_duration() const;
  // seconds x 10^6 + nanos / 1000 (integer division), with nanos as in to_secs_nanos.
  std::uint64_t to_unix_us() const;

  friend constexpr bool operator==(NTP64, NTP64) = default;
  friend constexpr std::strong_ordering operator<=>(NTP64, NTP64) = default;

 private:
  std::uint64_t value_ = 0;
};

struct Timestamp {
  NTP64 time;
  QurelIdProto id;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) = default;
};

}  // namespace qurel::protocol

template <>
struct std::hash<qurel::protocol::Timestamp> {
  std::size_t operator()(const qurel::protocol::Timestamp& t) const noexcept {
    return std::hash<qurel::protocol::QurelIdProto>()(t.id) ^ std::hash<std::uint64_t>()(t.time.as_u64());
  }
};

template <>
struct fmt::formatter<qurel::protocol::NTP64> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::protocol::NTP64 t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("{}", t.as_u64()), ctx);
  }
};

// "{ntp64 as a decimal}/{clock id}".
template <>
struct fmt::formatter<qurel::protocol::Timestamp> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::protocol::Timestamp& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(fmt::format("{}/{}", t.time, t.id), ctx);
  }
};
