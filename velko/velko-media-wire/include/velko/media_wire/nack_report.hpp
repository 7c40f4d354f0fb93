// The NACK round-trip report (kind 9) that a pub/sub video publisher puts on its video key:
//
//   9 | rtt_us u32 big-endian                                             5 bytes
//
// rtt_us is the publisher's smoothed NACK round-trip time in microseconds. Receivers of this
// system ignore the message; operator tools read it.
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velko::media_wire {

inline constexpr std::size_t nack_report_size = 5;

// The report for a smoothed round-trip time, rounded to the nearest microsecond (halves away
// from zero); a negative or not-a-number time gives 0, one beyond u32 gives its maximum.
std::array<std::byte, nack_report_size> nack_report(double smoothed_rtt_us);

// The round-trip time of a report: nothing unless it is kind 9 and at least 5 bytes long.
std::optional<std::uint32_t> parse_nack_report(std::span<const std::byte> message);

}  // namespace velko::media_wire
