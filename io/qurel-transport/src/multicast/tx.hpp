// MulticastJoinState: the transmit task's memory of what it announced: the numbers it sent
// last per priority and reliability (from each batch's Frame headers) and when its last Join
// left. It says when the next Join is due and builds it. A plain class driven with `now`.
// The Join announces each next number masked with the Join mask (0xFF, 0xFFFF, or
// 0xFFFFFFFF for 32 and 64 bits), wider than the generators' masks: just after a generator
// wrapped it announces that generator's mask + 1, which receivers treat as 0.
// Thread safety: owned by the one transmit task.
#pragma once

#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/transport/internal/common/batch.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "multicast/link.hpp"

namespace qurel::transport {

// 0xFF, 0xFFFF, 0xFFFFFFFF.
std::uint32_t join_mask(protocol::Bits resolution);

class MulticastJoinState {
 public:
  using Clock = std::chrono::steady_clock;

  // `next_sns`: the numbers the first frames of each priority will carry (1 or 8 entries).
  MulticastJoinState(const MulticastLinkTaskConfig& config, const std::vector<message::PrioritySn>& next_sns);

  // Due at once before the first Join, then `join_interval` after the previous one.
  bool is_due(Clock::time_point now) const { return !last_join_ || now >= *last_join_ + interval_; }
  // When the next Join is due; nothing before the first (it is due at once).
  std::optional<Clock::time_point> deadline() const;

  // Records the last numbers `batch` carries, for the entry of `priority` (the only entry
  // without QoS).
  void on_batch_sent(const WBatch& batch, protocol::Priority priority);
  // The Join announcing the next numbers; then on_join_sent once it left.
  message::Join make_join() const;
  void on_join_sent(Clock::time_point now) { last_join_ = now; }

  const std::vector<message::PrioritySn>& last_sns() const { return last_sns_; }

 private:
  const MulticastLinkTaskConfig config_;
  const std::uint32_t mask_;
  const std::chrono::nanoseconds interval_;
  std::vector<message::PrioritySn> last_sns_;
  // Nothing until the first Join left: it is due at once (an instant one interval before a
  // young steady clock may not exist).
  std::optional<Clock::time_point> last_join_;
};

}  // namespace qurel::transport
