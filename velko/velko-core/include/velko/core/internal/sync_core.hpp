// The logic of fabric time synchronisation, without sockets or clocks of its own, public for the
// library's own tests (which feed it made-up readings and instants):
//  - SyncCore: what the sync task decides. It keeps the pending pings (5 s), the window of the
//    16 best samples of the last minute (sorted by round-trip time), the counts of failed and
//    of silent relay queries, and checks each reply: at least 32 bytes, a pending ping of that
//    sequence number with the same t0, a round-trip time above 0, and wall and monotonic
//    clocks agreeing over the exchange within 50 ms.
//  - FabricClock: what readers see, written by the task alone (apply), read by any thread
//    without waiting: the best sample's offset and round-trip time and the anchor as atomic
//    words, the relay's health under a short lock. A reader may pair a new anchor with the
//    previous anchor instant for a moment; nothing else can be torn.
// Thread safety: SyncCore belongs to one task; FabricClock as said.
#pragma once

#include <velko/core/time_sync.hpp>

#include <qurel/sync/mutex.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velko::core::internal {

using SteadyClock = std::chrono::steady_clock;

// The exchange's wire, big-endian u64s: a ping is seq ‖ t0, a reply seq ‖ t0 ‖ t1 ‖ t2 followed
// by the relay's optional health JSON (the relay's stand-in in tests writes replies with these).
using Ping = std::array<std::uint8_t, 16>;
struct PingFields {
  std::uint64_t seq = 0;
  std::uint64_t t0_us = 0;
};
Ping encode_ping(PingFields ping);
// The fields of a payload of at least 16 bytes; nothing for a shorter one.
std::optional<PingFields> decode_ping(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_reply(PingFields ping, std::uint64_t t1_us, std::uint64_t t2_us,
                                       std::string_view health_json = {});

struct TimeSample {
  std::int64_t offset_us = 0;
  std::int64_t rtt_us = 0;
  SteadyClock::time_point at{};
  std::optional<RelayTimeHealth> health{};
};

// What an accepted reply changes, in the order readers' fields are written.
struct SampleUpdate {
  std::int64_t best_rtt_us = 0;
  std::int64_t best_offset_us = 0;
  // t3 of this reply plus the best offset, 0 when negative.
  std::uint64_t anchor_fabric_us = 0;
  SteadyClock::time_point anchor_at{};
  std::optional<RelayTimeHealth> relay_health{};
  std::uint64_t sample_count = 0;
};

class SyncCore {
 public:
  static constexpr std::size_t kWindow = 16;
  static constexpr SteadyClock::duration kPendingLife = std::chrono::seconds(5);
  static constexpr SteadyClock::duration kSampleLife = std::chrono::seconds(60);
  static constexpr std::int64_t kClockAgreementUs = 50000;
  static constexpr std::uint32_t kFailuresToFallBack = 3;
  static constexpr std::uint32_t kSilentQueriesToWarn = 10;

  SyncCore() { window_.reserve(kWindow + 1); }

  // A tick at `now`, the wall clock reading `t0_us`: the next ping, now pending; pings pending
  // more than 5 s are dropped (exactly 5 s stays).
  Ping on_tick(std::uint64_t t0_us, SteadyClock::time_point now);

  // Reply bytes taken at `receipt`, the wall clock then reading `t3_us`. Any bytes reset the
  // failure and silence counts; the update when the reply became a sample.
  std::optional<SampleUpdate> on_reply(std::span<const std::uint8_t> bytes, SteadyClock::time_point receipt,
                                       std::uint64_t t3_us);

  // A relay query that failed; true when this one ends relay mode (the third in a row).
  bool on_failure();
  // A relay query that ended with neither a reply nor a failure; true when the warning about
  // a relay without a time service is due (the tenth in a row, once per SyncCore).
  bool on_no_answer();

  bool relay_mode() const { return relay_mode_; }
  std::size_t pending() const { return pending_.size(); }
  const std::vector<TimeSample>& window() const { return window_; }

 private:
  struct PendingPing {
    std::uint64_t seq;
    std::uint64_t t0_us;
    SteadyClock::time_point at;
  };

  std::vector<PendingPing> pending_;
  std::vector<TimeSample> window_;
  std::uint64_t last_seq_ = 0;
  bool relay_mode_ = true;
  std::uint32_t failures_ = 0;
  std::uint32_t silent_ = 0;
  bool warned_silent_ = false;
};

// The health part of a reply (its bytes from offset 32); nothing when it is absent or is not
// such a JSON object.
std::optional<RelayTimeHealth> parse_relay_health(std::span<const std::uint8_t> json);

class FabricClock {
 public:
  // Writes `update` in its order; true when it is the first sample.
  bool apply(const SampleUpdate& update);

  std::uint64_t fabric_now_us(SteadyClock::time_point now, std::uint64_t wall_us) const;
  // Fabric time from the anchor; nothing before the first sample (readers then need the wall
  // clock, which this way is read only then).
  std::optional<std::uint64_t> anchored_us(SteadyClock::time_point now) const;
  bool synced(SteadyClock::time_point now) const;
  // While synced, fabric time as a protocol timestamp carrying `id`.
  std::optional<qurel::protocol::Timestamp> timestamp(const qurel::protocol::QurelIdProto& id,
                                                      SteadyClock::time_point now, std::uint64_t wall_us) const;
  TimeSyncHealth health(SteadyClock::time_point now) const;
  std::int64_t best_rtt_us() const { return best_rtt_us_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

  std::atomic<std::int64_t> offset_us_{0};
  std::atomic<std::int64_t> best_rtt_us_{0};
  std::atomic<std::uint64_t> anchor_fabric_us_{0};
  // Steady-clock nanoseconds, kNone for none.
  std::atomic<std::int64_t> anchor_at_ns_{kNone};
  std::atomic<std::int64_t> last_sample_at_ns_{kNone};
  std::atomic<std::uint64_t> sample_count_{0};
  std::atomic<bool> has_offset_{false};
  mutable qurel::sync::Mutex<std::optional<RelayTimeHealth>> relay_health_;
};

}  // namespace velko::core::internal
