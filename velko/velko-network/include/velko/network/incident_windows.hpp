// Incident telemetry windows: the receiving side of a robot's video announces each stall with
// an incident trigger on velko/{org}/{robot}/stats/incident_trigger/* (once at "start", once at
// "close"); the robot answers each new trigger with the frame journeys of the stalled track and
// every network state around the stall, taken from the frame-telemetry rings, as a bundle of
// JSON records cut into parts of at most 24,576 bytes of record text (a larger record alone),
// each part sealed when a recipient key resolves and put twice, 2 s apart, on
// velko/{org}/{robot}/stats/causal/robot/{track}.
// The collector remembers the last 1,024 answered triggers ("{session}:{track}:{incident}:
// {phase}") so that a retransmission is answered once, and runs at most 64 windows at once: a
// trigger beyond that is dropped with one warning per burst and not remembered, so that its
// retransmission is answered once a window has finished (any publisher on the trigger key could
// otherwise start windows without bound, each copying up to 20,000 journeys and 12,000 states).
// A window waits min(post_ms, 30 s), selects under one ring lock at a time (the journeys, then
// the states) and measures, writes, seals and puts with no lock held.
// The collector, each window and each repeat put hold their own handle of the session; the
// collector ends when the session closes (its subscription ends), the windows and repeats when
// their puts are done. Triggers that are not exactly their record are dropped silently.
// Logs on "velko_network::frame_telemetry" with the tag "[frame-telemetry]".
// Thread safety: the pure functions from any thread; IncidentCollector by one task.
#pragma once

#include <velko/network/frame_telemetry.hpp>

#include <velko/core/spawn_logged.hpp>

#include <qurel/config/json5.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qurel {
class Session;
}  // namespace qurel

namespace velko::network::frame_telemetry {

struct IncidentTrigger {
  std::string incident_id;
  std::string session_id;
  std::string track;
  // "start" or "close" to be answered.
  std::string phase;
  double stall_start_epoch_ms = 0;
  std::optional<double> stall_end_epoch_ms{};
  std::optional<double> stall_start_wall_epoch_ms{};
  std::optional<double> stall_end_wall_epoch_ms{};
  std::optional<double> stall_start_fabric_us{};
  std::optional<double> stall_end_fabric_us{};
  bool clock_valid = false;
  std::uint64_t pre_ms = 5000;
  std::uint64_t post_ms = 5000;

  friend bool operator==(const IncidentTrigger&, const IncidentTrigger&) = default;
};

// Reads one trigger from strict JSON text; the reader's refusal otherwise.
std::expected<IncidentTrigger, qurel::config::ReadError> read_incident_trigger(std::string_view text);

inline constexpr std::size_t REMEMBERED_TRIGGERS = 1024;
inline constexpr std::size_t MAX_LIVE_WINDOWS = 64;
inline constexpr std::chrono::milliseconds MAX_WINDOW_WAIT{30'000};
inline constexpr std::chrono::seconds REPEAT_AFTER{2};
inline constexpr std::size_t PART_RECORD_BYTES = 24'576;
// What a record that cannot be written counts for when cutting parts.
inline constexpr std::size_t UNWRITABLE_RECORD_BYTES = 512;

// The collector's decisions, apart from its task.
class IncidentCollector {
 public:
  enum class Decision {
    // A new trigger: remembered, its window to be started.
    answer,
    // Not answered: another phase, an empty session, or answered already.
    ignore,
    // A new trigger while MAX_LIVE_WINDOWS run: not remembered. `warn` says whether this is
    // the first of a burst (the warning is logged once until a window starts again).
    too_many,
  };
  struct Outcome {
    Decision decision = Decision::ignore;
    bool warn = false;
  };

  Outcome decide(const IncidentTrigger& trigger, std::size_t live_windows);

 private:
  std::set<std::string, std::less<>> remembered_;
  std::deque<std::string> order_;
  bool warned_ = false;
};

// The window's bounds: wall clock in milliseconds, fabric time in microseconds.
struct WindowBounds {
  double wall_start_ms = 0;
  double wall_end_ms = 0;
  std::optional<double> fabric_start_us{};
  std::optional<double> fabric_end_us{};

  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

WindowBounds window_bounds(const IncidentTrigger& trigger);
// How long a window waits before it selects: min(post_ms, 30 s).
std::chrono::milliseconds window_wait(const IncidentTrigger& trigger);

// The journeys of the trigger's track within the bounds, decorated, as JSON values, oldest first
// (by fabric time when the bounds have it, the journey has fabric_us and the trigger's clock is
// valid; by wall clock otherwise). Called with the ring locked.
std::vector<nlohmann::json> select_journeys(const FrameRing& ring, const IncidentTrigger& trigger,
                                            const WindowBounds& bounds);
// Every network state within the bounds (the same rule on its fabric_us, else timestamp_ms), as
// its decorated JSON object, oldest first. Called with the ring locked.
std::vector<nlohmann::json> select_states(const NetworkRing& ring, const IncidentTrigger& trigger,
                                          const WindowBounds& bounds);

// The number of records of each part, given each record's size in bytes.
std::vector<std::size_t> part_lengths(std::span<const std::size_t> record_bytes);

// One bundle part's JSON value.
nlohmann::json bundle_part(const IncidentTrigger& trigger, std::size_t index, std::size_t count,
                           std::span<const nlohmann::json> records);

// The window task for `trigger`: waits, selects from the process-wide rings, and puts each part
// twice. Cancellation: ends at its current wait (a repeat already spawned still runs).
boost::asio::awaitable<void> publish_window(qurel::Session session, std::string org, std::string robot,
                                            IncidentTrigger trigger);

// Starts the collector on `executor` with its own handle of `session`; returns at once.
core::SpawnHandle spawn_collector(const boost::asio::any_io_executor& executor, const qurel::Session& session,
                                  std::string org, std::string robot);

}  // namespace velko::network::frame_telemetry
