// Frame telemetry: the last minute of a robot's own history, kept in memory so that an incident
// window can show what happened to the frames and to the path around a stall. Two rings:
//  - the journeys of the video frames handed to the network (FrameRing: at most 20,000, each
//    dropped once it ends more than 60,000 whole milliseconds before the newest journey's end);
//  - the network states the observer built (NetworkRing: at most 12,000, each dropped once it
//    was recorded more than 60 s before the newest sample).
// Rings are trimmed only when something is appended. Nothing here is sent on its own: the
// incident windows lock each process-wide ring in turn and read it oldest first.
// The free record functions do nothing until ENABLED is set (by the observer, once; it is never
// cleared); ring instances record whatever it says. Each process-wide ring is made on first use,
// never destroyed (track threads may record while the process exits) and guarded by its own
// mutex; no operation holds both, and a ring whose lock is poisoned skips the record.
// Thread safety: the free functions from any thread; a ring instance is used under its lock.
#pragma once

#include <velko/network/network_state.hpp>

#include <qurel/sync/mutex.hpp>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velko::core {
struct TimeSyncHealth;
}  // namespace velko::core

namespace velko::network::frame_telemetry {

// Recording switched on (the observer sets it when it starts the incident collector).
inline std::atomic<bool> ENABLED{false};
// Frames recorded across all tracks; a record's sequence number is the counter's new value.
inline std::atomic<std::uint64_t> RECORD_SEQ{0};

inline constexpr std::size_t JOURNEY_CAPACITY = 20'000;
inline constexpr std::size_t NETWORK_SAMPLE_CAPACITY = 12'000;
inline constexpr std::uint64_t JOURNEY_RETENTION_MS = 60'000;
inline constexpr std::chrono::seconds NETWORK_SAMPLE_RETENTION{60};

// A frame's clock at the hand-off to the network.
struct SourceClockStamp {
  // Fabric time, while the fabric clock is synced and the relay does not disown its clock.
  std::optional<std::uint64_t> fabric_us{};
  // Bound on the fabric clock's error.
  std::optional<std::uint64_t> clock_uncertainty_us{};
  // Local wall clock, microseconds since the Unix epoch (0 before it).
  std::uint64_t wall_unix_us = 0;

  friend bool operator==(const SourceClockStamp&, const SourceClockStamp&) = default;
};

// The stamp's rules, on a snapshot of the current time sync (none: no time sync installed):
//  - fabric time is `fabric_if_synced`, unless the relay's health says clock_synchronized false
//    (a relay health without that member withholds nothing);
//  - the uncertainty is absent without a time sync; otherwise the relay's clock_max_error_us,
//    else its clock_est_error_us, else half the health's round-trip time, else absent.
// The network-state observer stamps its records with the same rules.
SourceClockStamp clock_stamp_from(const std::optional<core::TimeSyncHealth>& health,
                                  std::optional<std::uint64_t> fabric_if_synced, std::uint64_t wall_unix_us);

// The process-wide fabric clock's stamp now; works whether or not recording is on.
SourceClockStamp source_clock_stamp();

// What a track worker knows of one published frame. Named fields: the counters share a type,
// and a neighbouring record orders them differently.
struct PublishedFrame {
  std::uint64_t frame_seq = 0;
  std::optional<std::uint64_t> capture_unix_us{};
  bool keyframe = false;
  std::size_t encoded_size_bytes = 0;
  std::size_t expected_chunks = 0;
  std::size_t repair_packets = 0;
  std::size_t source_chunks_failed = 0;
  std::size_t source_bytes_accepted = 0;
  // "frame_message_best_effort", "frame_message_reliable", "chunked_datagram",
  // "chunked_reliable", or any other text.
  std::string_view wire_mode{};
};

// One published frame, fields in the order of its record. Times are the publish start s (fabric
// time when the stamp had it, else wall clock), the end e = s + duration and the wall-clock end.
struct RobotFrameJourney {
  std::uint8_t schema_version = 1;
  // "robot-frame-{s}-{sequence number}".
  std::string record_id;
  std::string record_type = "frame_source";
  std::optional<std::string> session_id{};
  std::optional<std::string> incident_id{};
  std::string component = "robot";
  std::string track;
  std::uint32_t stream_epoch = 1;
  // e / 1000.
  double epoch_ms = 0;
  // The wall-clock end / 1000.
  double wall_epoch_ms = 0;
  std::optional<double> monotonic_ms{};
  // e, when the stamp had fabric time.
  std::optional<std::uint64_t> fabric_us{};
  bool clock_valid = false;
  std::optional<std::uint64_t> clock_uncertainty_us{};
  // Decimal.
  std::string frame_seq;
  std::optional<std::string> capture_unix_us{};
  bool keyframe = false;
  std::size_t encoded_size_bytes = 0;
  std::size_t expected_chunks = 0;
  std::size_t repair_packets = 0;
  std::size_t source_chunks_failed = 0;
  std::size_t source_bytes_accepted = 0;
  std::string wire_mode;
  std::optional<std::string> window_clock{};
  double robot_publish_start_epoch_ms = 0;
  double robot_publish_end_epoch_ms = 0;
  std::optional<std::uint64_t> robot_publish_start_fabric_us{};
  std::optional<std::uint64_t> robot_publish_end_fabric_us{};
  double robot_publish_duration_ms = 0;
  std::string source_stage = "qurel_publish_handoff";

  friend bool operator==(const RobotFrameJourney&, const RobotFrameJourney&) = default;
};

// The record as the incident windows publish it: every field under its name, keys sorted, an
// absent optional as null.
void to_json(nlohmann::json& out, const RobotFrameJourney& journey);

// One network state as the observer built it, with the monotonic instant it was recorded at.
struct RobotNetworkSample {
  network_state::NetworkState state;
  std::chrono::steady_clock::time_point recorded_at;
};

// The track of a publish key: the piece after the first "/video/", up to the next one or the
// end (possibly empty); a key without "/video/" whole. The view lies inside `key`.
std::string_view track_of(std::string_view key);

// A published frame as a ring keeps it: the caller's figures and the publish times, so that the
// frame path builds no text; journey() makes the record when it is read.
struct FrameRecord {
  std::string track;
  std::string wire_mode;
  // The record's sequence number (from RECORD_SEQ), and the caller's frame sequence.
  std::uint64_t seq = 0;
  std::uint64_t frame_seq = 0;
  std::optional<std::uint64_t> capture_unix_us{};
  // The stamp's fabric time and clock uncertainty.
  std::optional<std::uint64_t> stamp_fabric_us{};
  std::optional<std::uint64_t> clock_uncertainty_us{};
  // The publish start s, its end e and the wall-clock end, in microseconds.
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;
  std::uint64_t wall_end_us = 0;
  double duration_ms = 0;
  std::uint32_t stream_epoch = 1;
  bool keyframe = false;
  std::size_t encoded_size_bytes = 0;
  std::size_t expected_chunks = 0;
  std::size_t repair_packets = 0;
  std::size_t source_chunks_failed = 0;
  std::size_t source_bytes_accepted = 0;

  RobotFrameJourney journey() const;
};

// The record of a frame published on `key`, with sequence number `seq`, stamped `stamp` before
// a hand-off that took `duration` (a negative one counts as none). Its stream epoch is left at 1
// (the ring sets it). Microsecond sums saturate.
FrameRecord make_record(std::string_view key, const PublishedFrame& frame, const SourceClockStamp& stamp,
                        std::chrono::nanoseconds duration, std::uint64_t seq);

class FrameRing {
 public:
  explicit FrameRing(std::size_t capacity = JOURNEY_CAPACITY);
  FrameRing(FrameRing&&) noexcept;
  FrameRing& operator=(FrameRing&&) noexcept;
  ~FrameRing();

  // Appends the record's journey with its stream epoch: 1 when no journey of its track is in the
  // ring; the epoch of the track's newest journey when this frame's sequence is above that
  // journey's, else that epoch plus 1 (staying at the maximum). Then drops, oldest first, while
  // more than the capacity are held or the oldest ends more than 60,000 whole milliseconds
  // before this one. A track whose journeys were all dropped starts again at epoch 1.
  void append(FrameRecord&& record);

  std::size_t size() const;
  // The i-th journey, oldest first (i < size()), made from its record.
  RobotFrameJourney operator[](std::size_t i) const;

 private:
  struct Storage;
  std::unique_ptr<Storage> storage_;
};

class NetworkRing {
 public:
  explicit NetworkRing(std::size_t capacity = NETWORK_SAMPLE_CAPACITY) : capacity_(capacity) {}

  // Appends a copy of `state` recorded at `now`, then drops, oldest first, while more than the
  // capacity are held or the oldest was recorded more than 60 s before `now` (exactly 60 s
  // stays).
  void record_at(const network_state::NetworkState& state, std::chrono::steady_clock::time_point now);

  std::size_t size() const { return samples_.size(); }
  // The i-th sample, oldest first (i < size()); valid until the next record_at().
  const RobotNetworkSample& operator[](std::size_t i) const { return samples_[i]; }

 private:
  const std::size_t capacity_;
  std::deque<RobotNetworkSample> samples_;
};

// The process-wide rings, made on first use.
qurel::sync::Mutex<FrameRing>& ring();
qurel::sync::Mutex<NetworkRing>& network_ring();

// Once recording is on: takes the next RECORD_SEQ and appends the frame's record to ring() (made
// before the lock is taken).
// `stamp` was taken just before the hand-off, `duration` measured from it to the hand-off's end.
void record_published_frame(std::string_view key, const PublishedFrame& frame, const SourceClockStamp& stamp,
                            std::chrono::nanoseconds duration);

// Once recording is on: records a copy of `state` in network_ring(), at the monotonic time now.
void record_network_sample(const network_state::NetworkState& state);

}  // namespace velko::network::frame_telemetry
