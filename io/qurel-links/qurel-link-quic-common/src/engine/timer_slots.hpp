// TimerSlots: which of a connection's two timers a new deadline takes. The connection's
// deadlines are of two kinds: far ones that mostly move later (loss detection, idle), and
// near ones that come and go with the pacing gaps of a stream of writes. With one timer,
// each sender whose data ran out armed it at the loss-detection deadline, and the next
// write's pacing gap re-armed it (cancelling the first wait) nearly at once: two arms and a
// cancellation per message of a stream. With two, a deadline sooner than every armed one
// takes the slot that is free or armed the later, so the far deadline stays armed while the
// pacing deadlines use the other slot, and a far deadline that moved later is not re-armed at
// all (its timer fires early, which only costs a look at the expiry).
// The invariant: the sooner of the two armed deadlines is never later than the last deadline
// asked for. Plain logic over times in nanoseconds; the connection owns the timers.
// Thread safety: none; the connection uses it under its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qurel::links::quic::detail {

class TimerSlots {
 public:
  static constexpr std::size_t kCount = 2;
  static constexpr std::uint64_t kUnarmed = UINT64_MAX;

  // The slot to arm at `expiry` (recorded as armed there), or nothing when a timer already
  // fires no later than that.
  std::optional<std::size_t> arm(std::uint64_t expiry) {
    const std::size_t sooner = armed_[0] <= armed_[1] ? 0 : 1;
    if (expiry >= armed_[sooner]) return std::nullopt;
    const std::size_t other = 1 - sooner;
    armed_[other] = expiry;
    return other;
  }
  // The timer of `slot` armed at `armed` fired: true, and the slot is free, unless that
  // arming was replaced meanwhile (a stale firing, to ignore).
  bool fire(std::size_t slot, std::uint64_t armed) {
    if (slot >= kCount || armed_[slot] != armed) return false;
    armed_[slot] = kUnarmed;
    return true;
  }
  void clear() { armed_.fill(kUnarmed); }
  std::uint64_t armed(std::size_t slot) const { return armed_[slot]; }

 private:
  std::array<std::uint64_t, kCount> armed_{kUnarmed, kUnarmed};
};

}  // namespace qurel::links::quic::detail
