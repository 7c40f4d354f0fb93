// The chunked video sender's machinery, without its sessions: the chunk-size rule, the path-MTU
// table, the frame chunker (prepare_frame_chunks), the ring of sent chunks kept for NACKs
// (RetransmitBuffer) and the suppression of repeated retransmissions (RetxDedup). Every class
// takes the instants it acts at. DatagramVideoPublisher (datagram_video_publisher.hpp) drives
// them.
// A chunk message is built once, in one allocation shared between the put and the ring; only a
// retransmission copies it (to set its retransmitted flag).
// Thread safety: plain objects, used by one thread at a time; the publisher keeps its
// RetransmitBuffer behind a lock shared with the NACK responder.
#pragma once

#include <velko/core/e2e.hpp>
#include <velko/core/error.hpp>
#include <velko/media/every.hpp>
#include <velko/media/qurel_video_frame.hpp>

#include <qurel/api/bytes.hpp>
#include <qurel/buffers/slice_buffer.hpp>

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velko::media::datagram_video {

using Instant = std::chrono::steady_clock::time_point;
// A message's bytes, shared: a chunk in datagram mode sits in one allocation with its count.
using ChunkMessage = std::shared_ptr<const qurel::buffers::SliceBuffer>;

inline constexpr std::size_t kMinChunkPayload = 256;
inline constexpr std::size_t kMaxChunkPayload = 1040;  // also the size without a known path MTU
inline constexpr std::size_t kMaxChunks = 65535;

// The bytes of a chunk message as media bytes.
inline std::span<const std::byte> bytes_of(const qurel::buffers::SliceBuffer& buffer) {
  return std::as_bytes(buffer.bytes());
}

// The kind-14 repair message of an RLNC repair `body`, in one allocation.
qurel::QBytes repair_message(std::span<const std::byte> body);

// Frame bytes per chunk for path MTU `pmtu` and RLNC window `window`: the MTU less room for the
// chunk header and for a repair of the window, max(5 × window + 17, 32) + 32 (the subtraction
// stopping at 0), clamped to 256..1040.
std::size_t chunk_payload_for(std::uint16_t pmtu, std::size_t window);

// The smallest path MTU of the QUIC connections seen in the last 10 s. An entry's instant is its
// record's sampling time, so a connection that closed (whose last record the statistics watch
// keeps returning) ages out.
class PmtuTable {
 public:
  // Takes `mtu` of `connection` sampled at `sampled_at` (an MTU of 0 is not known and is not
  // taken), removes the entries sampled 10 s or more before `now`, and returns the smallest MTU
  // left; nothing when no entry is.
  std::optional<std::uint16_t> refresh(Instant now, std::optional<std::uint64_t> connection, std::uint16_t mtu,
                                       Instant sampled_at);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint16_t mtu = 0;
    Instant sampled_at{};
  };
  std::map<std::uint64_t, Entry> entries_;
};

// The numbering of one sender's chunks: the last packet_seq and frame_seq given (the first
// chunk is 1, the first frame 1) and the current payload size.
struct FrameChunker {
  std::uint64_t packet_seq = 0;
  std::uint64_t frame_seq = 0;
  std::size_t chunk_payload = kMaxChunkPayload;
};

// Numbers `frame` and cuts it into kind-12 chunk messages, replacing `out`'s contents. With
// `cipher` the frame's bytes are first sealed for `key`, and every chunk carries the sealed flag.
// Reliable: one chunk with `reliable` set, whatever the size. Datagram: ceil(size / payload)
// chunks (one empty chunk for an empty frame). Errors: a sealing error; Invalid "frame too large
// to chunk: {size} bytes / {payload} per chunk = {n} chunks (max 65535)" (the frame number is
// used even then).
core::Result<void> prepare_frame_chunks(FrameChunker& chunker, const qurel_video::VideoFrame& frame, bool reliable,
                                        std::string_view key, const std::optional<core::E2eCipher>& cipher,
                                        std::vector<ChunkMessage>& out);

// The messages sent last, for NACK retransmission: at most `capacity`, oldest first, in
// increasing sequence (chunks by packet_seq; the whole-frame publisher keeps its frames by
// frame sequence in one too).
class RetransmitBuffer {
 public:
  struct Entry {
    std::uint64_t packet_seq = 0;
    Instant sent_at{};
    ChunkMessage message;
  };

  // `capacity` > 0 (a broken invariant otherwise).
  explicit RetransmitBuffer(std::size_t capacity);

  // Appends, dropping the oldest entry when full. `packet_seq` is above every stored one.
  void push(std::uint64_t packet_seq, Instant sent_at, ChunkMessage message);
  // The entry of `packet_seq` (binary search); null when it is not held. The pointer lives until
  // the next push.
  const Entry* find(std::uint64_t packet_seq) const;
  std::size_t size() const { return ring_.size(); }

 private:
  boost::circular_buffer<Entry> ring_;
};

// The retransmissions of the last `hold`, at most `cap` sequences (the oldest forgotten first).
class RetxDedup {
 public:
  // `cap` > 0 (a broken invariant otherwise).
  RetxDedup(std::chrono::steady_clock::duration hold, std::size_t cap);

  // `seq` was re-sent at `now` (after expire(now)).
  void record_send(std::uint64_t seq, Instant now);
  // Forgets the sequences re-sent `hold` or more before `now`, oldest first.
  void expire(Instant now);
  // Whether `seq` was re-sent less than `hold` before `now`.
  bool recently_sent(std::uint64_t seq, Instant now) const;
  std::size_t size() const { return sent_.size(); }

 private:
  const std::chrono::steady_clock::duration hold_;
  const std::size_t cap_;
  std::unordered_map<std::uint64_t, Instant> sent_;
  std::deque<std::uint64_t> order_;
};

// What a NACK responder counts over its 10-second statistics window.
struct NackStats {
  std::uint64_t nacks_in = 0;  // sequences asked for
  std::uint64_t retransmitted = 0;
  std::uint64_t not_found = 0;
  std::uint64_t deduplicated = 0;
  std::uint64_t pframe_skipped = 0;
};

class NackStatsWindow {
 public:
  explicit NackStatsWindow(Instant start) : window_(std::chrono::seconds(10), start) {}

  NackStats& counts() { return counts_; }
  // After each well-formed NACK: once the window is 10 s old, the line "[{key}] nacks_in={}
  // retransmitted={} not_found={} deduped={} pframe_skipped={}" when a NACK came in (nothing
  // otherwise), and a new window from `now`.
  std::optional<std::string> roll(std::string_view key, Instant now);

 private:
  Every window_;
  NackStats counts_;
};

}  // namespace velko::media::datagram_video
