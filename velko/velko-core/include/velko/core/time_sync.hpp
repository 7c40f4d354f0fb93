// Fabric time: the relay fabric's clock, in microseconds since the Unix epoch, that media,
// telemetry and control messages are stamped and filtered with, so that a robot and an
// operator on different hosts agree on when things happened.
//  - TimeSync: one stack session's estimate. Its task pings the relay once a second (a query
//    on "velko/_time/ping"; after three failed queries in a row, for good, a private
//    publish/subscribe exchange on "velko/_time/ping/{id}" and "velko/_time/pong/{id}"), keeps
//    the 16 samples of the last minute with the smallest round-trip times, and at every
//    accepted sample anchors fabric time to the monotonic clock with the best sample's offset.
//    A handle is shared: copies share one estimate, and the task ends with the last handle,
//    releasing its hold on the session.
//  - The process-wide fabric clock (the free functions below): the newest installed time sync
//    that is still alive, or the local wall clock when there is none.
// Readers never wait for the task: fabric time, the synced state and the round-trip time are
// atomic words; only health() takes a short lock.
// Thread safety: every function and member may be called from any thread, threads outside
// every runtime included.
#pragma once

#include <qurel/api/session.hpp>
#include <qurel/asio/fwd.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/timestamp.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velko::core {

namespace detail {
struct TimeSyncState;
}  // namespace detail

namespace internal {
class GlobalTimeSyncs;
}  // namespace internal

// The relay time service's own health, as its replies carry it; every member optional.
struct RelayTimeHealth {
  std::optional<std::string> region{};
  std::optional<std::string> authority_id{};
  std::optional<std::string> plugin_version{};
  std::optional<std::string> clock_source{};
  std::optional<bool> clock_synchronized{};
  std::optional<std::uint64_t> clock_max_error_us{};
  std::optional<std::uint64_t> clock_est_error_us{};
  std::optional<std::uint64_t> uptime_ms{};
  std::optional<std::uint64_t> pings_received{};
  std::optional<std::uint64_t> pongs_sent{};
  std::optional<std::uint64_t> pong_errors{};

  friend bool operator==(const RelayTimeHealth&, const RelayTimeHealth&) = default;
};

// A snapshot of one time sync.
struct TimeSyncHealth {
  bool synced = false;
  // A sample was accepted, and the last one is more than 5 s old.
  bool stale = false;
  // Fabric time minus local wall-clock time, once a sample was accepted.
  std::optional<std::int64_t> offset_us{};
  // The best sample's round-trip time, while synced and above 0.
  std::optional<std::int64_t> rtt_us{};
  std::optional<std::chrono::steady_clock::duration> last_sample_age{};
  std::uint64_t sample_count = 0;
  std::optional<RelayTimeHealth> relay{};
};

class TimeSync {
 public:
  // Starts the sync task of `session` on a strand of `executor`; the task holds its own handle
  // of the session while it runs. Never fails.
  static TimeSync start(qurel::Session session, qurel::asio::any_io_executor executor);

  // Fabric time now: the last anchor advanced on the monotonic clock (so unaffected by later
  // changes of the wall clock), or, before the first sample, the local wall-clock time.
  std::uint64_t fabric_now_us() const;
  // A sample was accepted and the last one is at most 5 s old.
  bool synced() const;
  // While synced, a protocol timestamp of fabric time carrying `id`; nothing otherwise.
  std::optional<qurel::protocol::Timestamp> timestamp(const qurel::protocol::QurelIdProto& id) const;
  TimeSyncHealth health() const;
  // The best sample's round-trip time (0 before the first); read it together with synced().
  std::int64_t best_rtt_us() const;

  // Makes this time sync the newest entry of the process-wide fabric clock (installing it
  // again moves it to the newest place). The registry never keeps it alive.
  void install_global() const;

  // Copies of one time sync are equal.
  friend bool operator==(const TimeSync& a, const TimeSync& b) { return a.state_ == b.state_; }

 private:
  friend class internal::GlobalTimeSyncs;
  explicit TimeSync(std::shared_ptr<detail::TimeSyncState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TimeSyncState> state_;
};

// A placeholder of the process-wide fabric clock, for an owner without a working time sync:
// while it is the newest live entry the fabric clock answers from the wall clock, hiding every
// older time sync. Releasing the guard removes it.
class GlobalTimeSyncGuard {
 public:
  static GlobalTimeSyncGuard install_unsynchronized();

 private:
  friend class internal::GlobalTimeSyncs;
  explicit GlobalTimeSyncGuard(std::shared_ptr<const void> token) : token_(std::move(token)) {}

  std::shared_ptr<const void> token_;
};

namespace time_sync {

// ((t1 + t2) − (t0 + t3)) / 2 without overflow, truncated toward zero, clamped to 64 bits.
std::int64_t estimate_offset_us(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3);
// The local wall clock in microseconds since the Unix epoch (0 before it).
std::uint64_t local_us();
// The local wall clock in nanoseconds since the Unix epoch (wrapping; 0 before it).
std::uint64_t random_u64();

// The process-wide fabric clock. Each call asks the registry once and holds no lock while it
// computes; none waits for a sync task.
// The time sync of the newest live entry; nothing before the first installation, when that
// entry is a placeholder, or when every entry is gone.
std::optional<TimeSync> global_time_sync();
// Fabric time of the current time sync, else local_us().
std::uint64_t fabric_now_us();
// Fabric time only while there is a current time sync and it is synced.
std::optional<std::uint64_t> fabric_now_us_if_synced();
bool synced();
std::optional<TimeSyncHealth> health();

}  // namespace time_sync
}  // namespace velko::core
