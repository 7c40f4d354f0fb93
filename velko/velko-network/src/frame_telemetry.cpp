#include <velko/network/frame_telemetry.hpp>

#include "arith.hpp"

#include <velko/core/time_sync.hpp>

#include <boost/circular_buffer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <functional>
#include <limits>
#include <vector>
#include <utility>

namespace velko::network::frame_telemetry {

namespace detail::frame_telemetry {

constexpr std::string_view kVideo = "/video/";

// Whole microseconds of a duration; a negative one is none.
std::uint64_t micros_of(std::chrono::nanoseconds duration) {
  return duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count()) / 1000;
}

// Seconds plus fractional nanoseconds, in milliseconds.
double millis_of(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0.0;
  const auto secs = duration.count() / 1'000'000'000;
  const auto nanos = duration.count() % 1'000'000'000;
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

// The publish start (fabric time when the stamp had it, else wall clock), its end and the
// wall-clock end, in microseconds.
struct PublishTimes {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t wall_end = 0;
};

PublishTimes times_of(const SourceClockStamp& stamp, std::chrono::nanoseconds duration) {
  const std::uint64_t d = micros_of(duration);
  const std::uint64_t start = stamp.fabric_us.value_or(stamp.wall_unix_us);
  return {start, saturating_add(start, d), saturating_add(stamp.wall_unix_us, d)};
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Appends `value` in decimal; cheaper than a formatting call on the frame path.
void append_decimal(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace detail::frame_telemetry

using namespace detail::frame_telemetry;

// The ring grows by doubling up to its capacity, so that it allocates nothing per journey once
// it has grown, and a ring that sees few frames holds little.
// The stream-epoch rule reads the newest journey of a track. Instead of scanning the ring
// backwards under the lock, a flat table maps each track (by its hash, checked against the
// journey's own track name) to the position of its newest journey, counted from the first
// journey the ring ever held. A track's newest journey is the last of its journeys to be
// dropped, so an entry whose position lies before the oldest journey means the track has none
// left: dropping a journey costs the table nothing, and such a stale entry is reused by the
// next new track that probes past it. The table is open addressing with linear probing and
// never more than half full counting stale entries; when it gets there it is rebuilt from the
// ring (whose journeys are all live), sized four times the ring's storage, so a rebuild's cost
// is spread over at least as many new tracks as it reinserts.
struct FrameRing::Storage {
  struct Entry {
    std::uint64_t hash = 0;
    // The position plus one; 0: never used.
    std::uint64_t position1 = 0;
  };

  explicit Storage(std::size_t limit)
      : capacity(std::max<std::size_t>(limit, 1)), slots(std::min<std::size_t>(capacity, 256)) {
    table.resize(table_size());
  }

  std::size_t table_size() const { return std::bit_ceil(std::max<std::size_t>(16, 4 * slots.capacity())); }

  const FrameRecord& at(std::uint64_t position) const { return slots[static_cast<std::size_t>(position - dropped)]; }

  // The entry of `track`: its newest journey's when one is in the ring (live), else one to fill.
  std::pair<Entry*, bool> locate(std::string_view track, std::uint64_t hash) {
    const std::size_t mask = table.size() - 1;
    Entry* reusable = nullptr;
    // Ends: the table always keeps a never-used entry (at most half of it is used).
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Entry& entry = table[i];
      if (entry.position1 == 0) {
        if (reusable != nullptr) return {reusable, false};
        ++used;
        return {&entry, false};
      }
      if (entry.position1 - 1 < dropped) {
        if (reusable == nullptr) reusable = &entry;
      } else if (entry.hash == hash && at(entry.position1 - 1).track == track) {
        return {&entry, true};
      }
    }
  }

  void rebuild() {
    table.assign(table_size(), Entry{});
    used = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const std::string& track = slots[i].track;
      const std::uint64_t hash = std::hash<std::string_view>{}(track);
      Entry* entry = locate(track, hash).first;
      *entry = Entry{hash, dropped + i + 1};
    }
  }

  void drop_oldest() {
    slots.pop_front();
    ++dropped;
  }

  const std::size_t capacity;
  boost::circular_buffer<FrameRecord> slots;
  // Journeys dropped so far: the position of the oldest journey.
  std::uint64_t dropped = 0;
  std::vector<Entry> table;
  // Entries ever filled since the last rebuild, stale ones included.
  std::size_t used = 0;
};

SourceClockStamp clock_stamp_from(const std::optional<core::TimeSyncHealth>& health,
                                  std::optional<std::uint64_t> fabric_if_synced, std::uint64_t wall_unix_us) {
  SourceClockStamp stamp{.wall_unix_us = wall_unix_us};
  const core::RelayTimeHealth* relay = health && health->relay ? &*health->relay : nullptr;
  const bool disowned = relay != nullptr && relay->clock_synchronized == false;
  if (!disowned) stamp.fabric_us = fabric_if_synced;
  if (!health) return stamp;
  if (relay != nullptr && relay->clock_max_error_us) {
    stamp.clock_uncertainty_us = relay->clock_max_error_us;
  } else if (relay != nullptr && relay->clock_est_error_us) {
    stamp.clock_uncertainty_us = relay->clock_est_error_us;
  } else if (health->rtt_us && *health->rtt_us >= 0) {
    stamp.clock_uncertainty_us = static_cast<std::uint64_t>(*health->rtt_us) / 2;
  }
  return stamp;
}

SourceClockStamp source_clock_stamp() {
  const std::uint64_t wall = core::time_sync::local_us();
  const std::optional<core::TimeSyncHealth> health = core::time_sync::health();
  return clock_stamp_from(health, core::time_sync::fabric_now_us_if_synced(), wall);
}

void to_json(nlohmann::json& out, const RobotFrameJourney& j) {
  out = {{"schema_version", j.schema_version},
         {"record_id", j.record_id},
         {"record_type", j.record_type},
         {"session_id", or_null(j.session_id)},
         {"incident_id", or_null(j.incident_id)},
         {"component", j.component},
         {"track", j.track},
         {"stream_epoch", j.stream_epoch},
         {"epoch_ms", j.epoch_ms},
         {"wall_epoch_ms", j.wall_epoch_ms},
         {"monotonic_ms", or_null(j.monotonic_ms)},
         {"fabric_us", or_null(j.fabric_us)},
         {"clock_valid", j.clock_valid},
         {"clock_uncertainty_us", or_null(j.clock_uncertainty_us)},
         {"frame_seq", j.frame_seq},
         {"capture_unix_us", or_null(j.capture_unix_us)},
         {"keyframe", j.keyframe},
         {"encoded_size_bytes", j.encoded_size_bytes},
         {"expected_chunks", j.expected_chunks},
         {"repair_packets", j.repair_packets},
         {"source_chunks_failed", j.source_chunks_failed},
         {"source_bytes_accepted", j.source_bytes_accepted},
         {"wire_mode", j.wire_mode},
         {"window_clock", or_null(j.window_clock)},
         {"robot_publish_start_epoch_ms", j.robot_publish_start_epoch_ms},
         {"robot_publish_end_epoch_ms", j.robot_publish_end_epoch_ms},
         {"robot_publish_start_fabric_us", or_null(j.robot_publish_start_fabric_us)},
         {"robot_publish_end_fabric_us", or_null(j.robot_publish_end_fabric_us)},
         {"robot_publish_duration_ms", j.robot_publish_duration_ms},
         {"source_stage", j.source_stage}};
}

std::string_view track_of(std::string_view key) {
  const std::size_t first = key.find(kVideo);
  if (first == std::string_view::npos) return key;
  const std::string_view rest = key.substr(first + kVideo.size());
  return rest.substr(0, rest.find(kVideo));
}

FrameRecord make_record(std::string_view key, const PublishedFrame& frame, const SourceClockStamp& stamp,
                        std::chrono::nanoseconds duration, std::uint64_t seq) {
  const auto [start, end, wall_end] = times_of(stamp, duration);
  return FrameRecord{.track = std::string(track_of(key)),
                     .wire_mode = std::string(frame.wire_mode),
                     .seq = seq,
                     .frame_seq = frame.frame_seq,
                     .capture_unix_us = frame.capture_unix_us,
                     .stamp_fabric_us = stamp.fabric_us,
                     .clock_uncertainty_us = stamp.clock_uncertainty_us,
                     .start_us = start,
                     .end_us = end,
                     .wall_end_us = wall_end,
                     .duration_ms = millis_of(duration),
                     .stream_epoch = 1,
                     .keyframe = frame.keyframe,
                     .encoded_size_bytes = frame.encoded_size_bytes,
                     .expected_chunks = frame.expected_chunks,
                     .repair_packets = frame.repair_packets,
                     .source_chunks_failed = frame.source_chunks_failed,
                     .source_bytes_accepted = frame.source_bytes_accepted};
}

RobotFrameJourney FrameRecord::journey() const {
  RobotFrameJourney j;
  // One allocation: the prefix, two 20-digit numbers and the separator.
  j.record_id.reserve(12 + 20 + 1 + 20);
  j.record_id = "robot-frame-";
  append_decimal(j.record_id, start_us);
  j.record_id += '-';
  append_decimal(j.record_id, seq);
  j.track = track;
  j.stream_epoch = stream_epoch;
  j.epoch_ms = static_cast<double>(end_us) / 1000.0;
  j.wall_epoch_ms = static_cast<double>(wall_end_us) / 1000.0;
  if (stamp_fabric_us) j.fabric_us = end_us;
  j.clock_valid = stamp_fabric_us.has_value();
  j.clock_uncertainty_us = clock_uncertainty_us;
  append_decimal(j.frame_seq, frame_seq);
  if (capture_unix_us) append_decimal(j.capture_unix_us.emplace(), *capture_unix_us);
  j.keyframe = keyframe;
  j.encoded_size_bytes = encoded_size_bytes;
  j.expected_chunks = expected_chunks;
  j.repair_packets = repair_packets;
  j.source_chunks_failed = source_chunks_failed;
  j.source_bytes_accepted = source_bytes_accepted;
  j.wire_mode = wire_mode;
  j.robot_publish_start_epoch_ms = static_cast<double>(start_us) / 1000.0;
  j.robot_publish_end_epoch_ms = j.epoch_ms;
  j.robot_publish_start_fabric_us = stamp_fabric_us;
  j.robot_publish_end_fabric_us = j.fabric_us;
  j.robot_publish_duration_ms = duration_ms;
  return j;
}

FrameRing::FrameRing(std::size_t capacity) : storage_(std::make_unique<Storage>(capacity)) {}
FrameRing::FrameRing(FrameRing&&) noexcept = default;
FrameRing& FrameRing::operator=(FrameRing&&) noexcept = default;
FrameRing::~FrameRing() = default;

std::size_t FrameRing::size() const { return storage_->slots.size(); }

RobotFrameJourney FrameRing::operator[](std::size_t i) const { return storage_->slots[i].journey(); }

void FrameRing::append(FrameRecord&& record) {
  Storage& s = *storage_;
  const std::uint64_t hash = std::hash<std::string_view>{}(record.track);
  const auto [entry, live] = s.locate(record.track, hash);
  std::uint32_t epoch = 1;
  if (live) {
    const FrameRecord& newest = s.at(entry->position1 - 1);
    epoch = newest.stream_epoch;
    if (record.frame_seq <= newest.frame_seq && epoch < std::numeric_limits<std::uint32_t>::max()) ++epoch;
  }
  record.stream_epoch = epoch;
  bool grown = false;
  if (s.slots.full()) {
    if (s.slots.size() < s.capacity) {
      s.slots.set_capacity(std::min(s.capacity, 2 * s.slots.capacity()));
      grown = true;
    } else {
      s.drop_oldest();
    }
  }
  // Whole milliseconds of the end: a journey ends before the cutoff when its end in
  // microseconds lies below the cutoff's.
  const std::uint64_t end_ms = record.end_us / 1000;
  const std::uint64_t cutoff_us = (end_ms < JOURNEY_RETENTION_MS ? 0 : end_ms - JOURNEY_RETENTION_MS) * 1000;
  s.slots.push_back(std::move(record));
  *entry = Storage::Entry{hash, s.dropped + s.slots.size()};
  while (s.slots.front().end_us < cutoff_us) s.drop_oldest();
  if (grown || 2 * s.used > s.table.size()) s.rebuild();
}

void NetworkRing::record_at(const network_state::NetworkState& state, std::chrono::steady_clock::time_point now) {
  samples_.push_back(RobotNetworkSample{state, now});
  while (samples_.size() > capacity_ || elapsed(samples_.front().recorded_at, now) > NETWORK_SAMPLE_RETENTION) {
    samples_.pop_front();
  }
}

qurel::sync::Mutex<FrameRing>& ring() {
  static auto* const RING = new qurel::sync::Mutex<FrameRing>();
  return *RING;
}

qurel::sync::Mutex<NetworkRing>& network_ring() {
  static auto* const NETWORK_RING = new qurel::sync::Mutex<NetworkRing>();
  return *NETWORK_RING;
}

void record_published_frame(std::string_view key, const PublishedFrame& frame, const SourceClockStamp& stamp,
                            std::chrono::nanoseconds duration) {
  if (!ENABLED.load(std::memory_order_relaxed)) return;
  const std::uint64_t seq = RECORD_SEQ.fetch_add(1, std::memory_order_relaxed) + 1;
  FrameRecord record = make_record(key, frame, stamp, duration, seq);
  auto guard = ring().try_lock_checked();
  if (!guard) return;
  (**guard).append(std::move(record));
}

void record_network_sample(const network_state::NetworkState& state) {
  if (!ENABLED.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::steady_clock::now();
  auto guard = network_ring().try_lock_checked();
  if (!guard) return;
  (**guard).record_at(state, now);
}

}  // namespace velko::network::frame_telemetry
