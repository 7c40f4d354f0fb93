// The shared track-bitrate allocator: one task per robot divides the trunk ceiling (the path's
// bitrate budget, kbps) among the adaptive video tracks every 25 ms. Everything reaches it
// through one bounded event channel (GccEvent, capacity 256) whose senders never wait: a full
// or closed channel drops the event. Each track follows the encoder bitrate the allocator
// publishes on the track's own actuator watch. SharedGccHandle is the cloneable way in.
// The task's steps (handling an event, allocating, the actuator steps, the flush of the
// stabilised actuator, the status line) are plain functions of its table and `now`; run()
// only drives them from a 25 ms interval. Logs on "velko_network::gcc".
// Thread safety: a handle and its copies from any thread; the task is used by one coroutine.
#pragma once

#include <qurel/sync/channel.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/sync/watch.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velko::network::gcc {

using Instant = std::chrono::steady_clock::time_point;
// Where a track's encoder bitrate (kbps) is published; the registering side keeps the receiver.
using Actuator = qurel::sync::Watch<std::uint32_t>::Sender;

struct RegisterTrack {
  std::string name;
  Actuator actuator;
  std::uint32_t min_kbps = 0;
  std::uint32_t max_kbps = 0;
  float priority = 1.0f;
  std::uint32_t initial_kbps = 0;
};
struct DeregisterTrack {
  std::string name;
};
// The stats driver's ceiling (the forecast target).
struct TrunkCeiling {
  std::uint32_t kbps = 0;
};
// Asks for an allocation with the last ceiling, after the external ceiling changed.
struct Reallocate {};
struct LossRate {
  float rate = 0;
};
// Publishing falls behind (true) or has caught up (false).
struct PressureFlag {
  bool active = false;
};
// A track's wire bitrate divided by its encoder bitrate (repair traffic and the like).
struct WireOverhead {
  std::string name;
  float factor = 1.0f;
};

using GccEvent =
    std::variant<RegisterTrack, DeregisterTrack, TrunkCeiling, Reallocate, LossRate, PressureFlag, WireOverhead>;

inline constexpr std::size_t EVENT_CAPACITY = 256;
inline constexpr std::chrono::milliseconds TICK_PERIOD{25};

// An external ceiling (kbps) that can lower the budget, never raise it. Copies share it.
class CeilingAuthority {
 public:
  CeilingAuthority();
  // Sets the external ceiling; 0 clears it.
  void set_external(std::uint32_t kbps) const;
  std::optional<std::uint32_t> external() const;
  // The external ceiling when one is set and lower than `requested`, else `requested`.
  std::uint32_t effective(std::uint32_t requested) const;

 private:
  std::shared_ptr<qurel::sync::Mutex<std::optional<std::uint32_t>>> external_;
};

// The cloneable handle: the event sender, the loss-rate watch and the ceiling authority.
class SharedGccHandle {
 public:
  // Queues `event` without waiting; false (the event is dropped) when the channel is full or
  // the allocator is gone.
  bool try_send(GccEvent event) const { return events_.try_send(std::move(event)); }
  const qurel::sync::Channel<GccEvent>::Sender& event_sender() const { return events_; }
  // The loss rate the stats driver reports, as the allocator last published it.
  const qurel::sync::Watch<float>::Receiver& loss_rate() const { return loss_rate_; }
  const CeilingAuthority& ceiling_authority() const { return authority_; }

 private:
  friend class SharedGccTask;
  SharedGccHandle(qurel::sync::Channel<GccEvent>::Sender events, qurel::sync::Watch<float>::Receiver loss_rate,
                  CeilingAuthority authority)
      : events_(std::move(events)), loss_rate_(std::move(loss_rate)), authority_(std::move(authority)) {}

  qurel::sync::Channel<GccEvent>::Sender events_;
  qurel::sync::Watch<float>::Receiver loss_rate_;
  CeilingAuthority authority_;
};

struct TrackInfo {
  // When the actuator value last changed.
  Instant last_change;
  // Stabiliser: the change that waits, since when, and whether it is a cut to 70 % or less.
  std::optional<Instant> pending_since;
  std::uint32_t pending_target = 0;
  bool emergency = false;
  Actuator actuator;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  float priority = 1.0f;
  // The value last given to the actuator.
  std::uint32_t current = 0;
  // At least 1.0.
  float wire_overhead = 1.0f;
};

// One track's wire bounds and weight for the water-fill.
struct WireBounds {
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
  float weight = 0;
};

// Splits min(Σ maximum, budget) among the tracks: each starts at its minimum when the minimums
// fit (else at 0), then passes hand out what remains by weight (at least 1 kbps per active
// track and pass, in list order) until it is gone or every track is at its maximum.
std::vector<std::uint64_t> bounded_wire_allocations(std::span<const WireBounds> tracks, std::uint64_t budget);

// A raise from `current` toward `target`: 10 % of `current`, at least 50 kbps, at most target.
std::uint32_t raise_step(std::uint32_t current, std::uint32_t target);

// The direct actuator step: cuts at once, raises by raise_step; clears any pending change.
// True when the track's current bitrate changed (the caller publishes it).
bool direct_actuator_step(TrackInfo& track, std::uint32_t desired, Instant now);

// The stabilised actuator step: records `desired` as the pending change (or clears it when it
// equals the current bitrate); flush_actuator applies it later.
void stabilised_actuator_step(TrackInfo& track, std::uint32_t desired, Instant now);

class SharedGccTask {
 public:
  // The handle and the task, with the stabiliser read from VELKO_GCC_ACTUATOR_STABILIZER
  // (unset or empty: on; "0", "no", "off", "false": off).
  static std::pair<SharedGccHandle, SharedGccTask> create(Instant now = std::chrono::steady_clock::now());
  // The same with the stabiliser given.
  static std::pair<SharedGccHandle, SharedGccTask> create(bool stabilizer, Instant now);

  SharedGccTask(SharedGccTask&&) noexcept = default;
  SharedGccTask& operator=(SharedGccTask&&) noexcept = default;

  // The loop: every 25 ms (missed ticks skipped, the first at once) on_tick(). Never ends by
  // itself. Cancellation: ends at its current wait, between two ticks.
  static boost::asio::awaitable<void> run(SharedGccTask task);

  // One tick: handles every event already queued, flushes the stabilised actuator, and logs
  // the status line every 5 s.
  void on_tick(Instant now);

  void handle(GccEvent event, Instant now);
  // Allocates the ceiling `requested` (kbps) among the tracks and runs their actuator step.
  void allocate_effective_bitrates(std::uint32_t requested, Instant now);
  // Stabiliser: applies at most one ready pending change, at most one per 100 ms.
  void flush_actuator(Instant now);
  // "total=...kbps across N tracks [...]".
  std::string status_line() const;

  bool stabilizer() const { return stabilizer_; }
  const TrackInfo* track(std::string_view name) const;
  std::size_t track_count() const { return tracks_.size(); }

 private:
  SharedGccTask(qurel::sync::Channel<GccEvent>::Receiver events, qurel::sync::Watch<float>::Sender loss_rate,
                CeilingAuthority authority, bool stabilizer, Instant now);

  TrackInfo* find(std::string_view name);
  void allocate_if_requested(Instant now);

  qurel::sync::Channel<GccEvent>::Receiver events_;
  qurel::sync::Watch<float>::Sender loss_rate_;
  CeilingAuthority authority_;
  bool stabilizer_;
  std::optional<std::uint32_t> requested_;
  Instant last_status_;
  std::optional<Instant> last_actuator_change_;
  bool pressure_ = false;
  // In registration order, which fixes the water-fill's order and the status line's.
  std::vector<std::pair<std::string, TrackInfo>> tracks_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

}  // namespace velko::network::gcc
