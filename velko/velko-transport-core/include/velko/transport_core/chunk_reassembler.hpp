// ChunkReassembler: turns chunk messages (video kind 12, audio kind 15) arriving in any order,
// some twice, some never, some rebuilt by repair coding, into whole frames. It filters
// duplicates by packet sequence, bounds chunk counts, frame sizes, the bytes buffered and the
// frames in progress, hands a frame out the moment its last chunk arrives, and drops frames
// that wait too long, saying which chunks they lacked. It keeps no clock: every call takes the
// caller's milliseconds (a monotonic clock for arrivals; the wall clock for capture times), and
// the caller runs expire() regularly.
// Thread safety: a plain single-threaded class; distinct objects are independent.
#pragma once

#include <velko/media_wire/message_kind.hpp>
#include <velko/transport_core/internal/sequence_filter.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velko::transport_core {

// Limits and timeouts; create() raises a count or size below 1 to 1 and keeps the frame limit
// within the total limit. The defaults are the video receiver's.
struct ChunkReassemblerConfig {
  std::uint64_t frame_timeout_ms = 500;      // a frame in progress older than this is dropped
  std::uint64_t keyframe_timeout_ms = 5000;  // a keyframe waits the larger of the two
  std::size_t dedup_window = 4096;           // packet sequences remembered
  std::size_t max_pending_frames = 64;
  std::uint64_t max_total_bytes = 64 << 20;  // payload bytes over all frames in progress
  std::uint64_t max_frame_bytes = 32 << 20;  // payload bytes of one frame
  std::uint16_t max_chunks_per_frame = 16384;
};

// Where a chunk came from. The two rebuilt kinds are counted apart in a frame's summary; the
// video receiver passes Recovered for chunks rebuilt by repair coding.
enum class ChunkOrigin : std::uint8_t {
  Network = 0,
  Reconstructed = 1,
  Recovered = 2,
};

// Where one chunk's payload sits in its frame's buffer.
struct ChunkSlot {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool filled = false;
};

// One frame in progress. Payloads are stored once, in arrival order, in `data`; `slots` (one
// per chunk) says where each is.
struct PendingFrame {
  std::vector<std::byte> data;
  std::vector<ChunkSlot> slots;
  std::vector<std::uint16_t> reconstructed;  // indices of chunks of origin Reconstructed
  std::vector<std::uint16_t> recovered;      // indices of chunks of origin Recovered
  std::vector<std::uint32_t> ids;            // the callers' identifiers, sorted, no repeats
  std::uint64_t capture_us = 0;              // the first non-zero capture time seen
  std::uint64_t first_seen_ms = 0;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t bytes = 0;
  std::uint16_t chunk_count = 0;
  std::uint16_t received = 0;
  bool keyframe = false;
  bool sealed = false;
};

// A frame's diagnostic record. `ranges` lists the chunks that arrived rebuilt or are missing,
// runs of consecutive indices joined ("3-5", "9").
struct FrameSummary {
  std::vector<std::string> ranges;
  std::vector<std::uint32_t> ids;
  std::uint64_t first_seen_ms = 0;
  std::uint64_t last_seen_ms = 0;
  std::uint16_t chunk_count = 0;
  std::uint16_t direct = 0;  // chunks that arrived as they were sent
  std::size_t reconstructed = 0;
  std::size_t recovered = 0;
  std::size_t missing = 0;
};

// A frame expire() dropped.
struct DroppedFrame {
  FrameSummary summary;
  std::uint64_t frame_seq = 0;
  std::uint64_t capture_us = 0;
  bool keyframe = false;
};

class ChunkReassembler {
 public:
  struct Pending {};    // accepted; the frame lacks chunks
  struct Duplicate {};  // the packet, or a chunk in its slot, was seen already
  struct Rejected {};   // malformed, inconsistent with its frame, or over a limit
  struct Complete {
    std::vector<std::byte> bytes;  // the chunks' payloads in index order
    std::uint64_t frame_seq = 0;
    std::uint64_t capture_us = 0;
    bool keyframe = false;
    bool sealed = false;
    FrameSummary summary;
  };
  using Result = std::variant<Pending, Duplicate, Rejected, Complete>;

  struct Counters {
    std::uint64_t ingested = 0;
    std::uint64_t completed = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t rejected = 0;
    std::uint64_t expired = 0;
    std::uint64_t evicted = 0;
    std::uint64_t limit_rejections = 0;  // rejections because of a limit (counted in rejected too)
  };

  static ChunkReassembler create(const ChunkReassemblerConfig& config);

  // Takes one chunk message of `kind` (VideoChunk or AudioChunk) at `now_ms`. Nothing is
  // raised: bad input is Rejected or Duplicate and counted. A frame that would pass its byte
  // limit is dropped whole; to make room under the total limit or the frame limit, other frames
  // are evicted silently, non-keyframes first, the oldest first. `ids` are kept in the frame's
  // summary.
  Result ingest_packet(std::span<const std::byte> message, media_wire::MessageKind kind, std::uint64_t now_ms,
                       ChunkOrigin origin, std::span<const std::uint32_t> ids = {});

  // Drops the frames that waited too long, at `now_ms` on the clock of ingest_packet: older
  // than the frame timeout (keyframes: the larger timeout), or, for a non-keyframe, captured
  // more than the frame timeout before `wall_now_ms` (milliseconds since the Unix epoch). The
  // order of the list is unspecified.
  std::vector<DroppedFrame> expire(std::uint64_t wall_now_ms, std::uint64_t now_ms);

  const ChunkReassemblerConfig& config() const { return config_; }
  const Counters& counters() const { return counters_; }
  std::size_t pending_frames() const { return frames_.size(); }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  using Frames = std::unordered_map<std::uint64_t, PendingFrame>;

  explicit ChunkReassembler(const ChunkReassemblerConfig& config);
  // Removes one frame other than `keep`: a non-keyframe before any keyframe, the oldest first.
  bool evict_oldest(std::optional<std::uint64_t> keep);
  // Removes a frame in progress; its bytes leave the total.
  void remove_pending(Frames::iterator frame);
  Frames::iterator start_frame(std::uint64_t frame_seq, std::uint16_t chunk_count, std::uint64_t now_ms);

  // Constant after construction.
  ChunkReassemblerConfig config_;

  Frames frames_;
  // The frame of the latest chunk, found without a lookup when the next chunk is of it too.
  std::optional<std::uint64_t> latest_key_;
  Frames::iterator latest_frame_{};
  std::vector<Frames::node_type> spare_frames_;  // removed frames whose buffers are reused
  internal::SequenceFilter seen_;
  std::uint64_t total_bytes_ = 0;
  Counters counters_;
};

// The summary of `frame` with the chunk indices it lacks.
FrameSummary summary(const PendingFrame& frame, std::span<const std::uint16_t> missing);

// "a" when a == b, else "a-b".
std::string format_range(std::uint16_t first, std::uint16_t last);

}  // namespace velko::transport_core
