#include <velko/media/datagram_video.hpp>

#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/vec_buffer.hpp>

#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace velko::media::datagram_video {

namespace detail::datagram_video {

constexpr auto kPmtuMaxAge = std::chrono::seconds(10);

std::span<const std::uint8_t> as_octets(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The longest message of datagram mode: a repair of the widest window over the longest chunk.
constexpr std::size_t kMaxChunkMessage = media_wire::ChunkHeader::size + kMaxChunkPayload;
constexpr std::size_t kInlineBytes = 1 + transport_core::rlnc_repair_header_size + 5 * transport_core::rlnc_max_window +
                                     kMaxChunkMessage;

// Bytes held in the object itself, so that make_shared makes the message in one allocation.
class InlineBuffer final : public qurel::buffers::SliceBuffer {
 public:
  explicit InlineBuffer(std::size_t size) : size_(size) {}
  std::span<const std::uint8_t> bytes() const override { return {bytes_.data(), size_}; }
  std::span<std::byte> writable() { return std::as_writable_bytes(std::span(bytes_).first(size_)); }

 private:
  std::size_t size_;
  std::array<std::uint8_t, kInlineBytes> bytes_;
};

// A buffer of `size` bytes to fill before sharing it: inline when it fits (every datagram-mode
// message), else a vector (a reliable-mode frame).
std::pair<ChunkMessage, std::span<std::byte>> message_buffer(std::size_t size) {
  if (size <= kInlineBytes) {
    auto buffer = std::make_shared<InlineBuffer>(size);
    const std::span<std::byte> bytes = buffer->writable();
    return {std::move(buffer), bytes};
  }
  auto buffer = std::make_shared<qurel::buffers::VecBuffer>(std::vector<std::uint8_t>(size));
  const std::span<std::byte> bytes = std::as_writable_bytes(std::span(buffer->vec()));
  return {std::move(buffer), bytes};
}

// One chunk message: the header, then `payload`, in one buffer.
ChunkMessage build_chunk(const media_wire::ChunkHeader& header, std::span<const std::byte> payload) {
  auto [buffer, bytes] = message_buffer(media_wire::ChunkHeader::size + payload.size());
  const bool written = header.write(bytes, media_wire::MessageKind::VideoChunk);
  QUREL_ASSERT(written, "chunk header buffer is too short");
  if (!payload.empty()) std::memcpy(bytes.data() + media_wire::ChunkHeader::size, payload.data(), payload.size());
  return buffer;
}

std::size_t checked_capacity(std::size_t capacity) {
  QUREL_ASSERT(capacity > 0, "retransmit buffer capacity must be > 0");
  return capacity;
}

}  // namespace detail::datagram_video

using namespace detail::datagram_video;

qurel::QBytes repair_message(std::span<const std::byte> body) {
  auto [buffer, bytes] = message_buffer(1 + body.size());
  bytes[0] = static_cast<std::byte>(media_wire::to_byte(media_wire::MessageKind::VideoRepair));
  if (!body.empty()) std::memcpy(bytes.data() + 1, body.data(), body.size());
  return qurel::QBytes(qurel::buffers::QBuf::from(qurel::buffers::QSlice::from_buffer(std::move(buffer))));
}

std::size_t chunk_payload_for(std::uint16_t pmtu, std::size_t window) {
  const std::size_t overhead = std::max<std::size_t>(5 * window + 17, 32) + 32;
  const std::size_t room = pmtu > overhead ? pmtu - overhead : 0;
  return std::clamp(room, kMinChunkPayload, kMaxChunkPayload);
}

std::optional<std::uint16_t> PmtuTable::refresh(Instant now, std::optional<std::uint64_t> connection,
                                                std::uint16_t mtu, Instant sampled_at) {
  if (connection && mtu != 0) entries_.insert_or_assign(*connection, Entry{.mtu = mtu, .sampled_at = sampled_at});
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.sampled_at >= kPmtuMaxAge; });
  std::optional<std::uint16_t> smallest;
  for (const auto& [id, entry] : entries_) smallest = smallest ? std::min(*smallest, entry.mtu) : entry.mtu;
  return smallest;
}

core::Result<void> prepare_frame_chunks(FrameChunker& chunker, const qurel_video::VideoFrame& frame, bool reliable,
                                        std::string_view key, const std::optional<core::E2eCipher>& cipher,
                                        std::vector<ChunkMessage>& out) {
  QUREL_ASSERT(chunker.chunk_payload > 0, "chunk size must be non-zero");
  out.clear();
  std::vector<std::uint8_t> sealed;
  std::span<const std::byte> data = frame.data;
  if (cipher) {
    auto envelope = cipher->seal(key, as_octets(frame.data));
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    sealed = std::move(*envelope);
    data = std::as_bytes(std::span(sealed));
  }
  media_wire::ChunkHeader header{.frame_seq = ++chunker.frame_seq,
                                 .capture_us = frame.capture_us.value_or(0),
                                 .chunk_index = 0,
                                 .chunk_count = 1,
                                 .flags = static_cast<std::uint8_t>((frame.keyframe ? media_wire::chunk_flags::keyframe : 0) |
                                                                    (cipher ? media_wire::chunk_flags::sealed : 0)),
                                 .reliable = reliable};
  if (reliable || data.empty()) {
    header.packet_seq = ++chunker.packet_seq;
    out.push_back(build_chunk(header, data));
    return {};
  }
  const std::size_t n = (data.size() + chunker.chunk_payload - 1) / chunker.chunk_payload;
  if (n > kMaxChunks) {
    return std::unexpected(core::Error::invalid(fmt::format("frame too large to chunk: {} bytes / {} per chunk = {} chunks (max {})",
                                                            data.size(), chunker.chunk_payload, n, kMaxChunks)));
  }
  out.reserve(n);
  header.chunk_count = static_cast<std::uint16_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    header.packet_seq = ++chunker.packet_seq;
    header.chunk_index = static_cast<std::uint16_t>(i);
    const std::size_t from = i * chunker.chunk_payload;
    out.push_back(build_chunk(header, data.subspan(from, std::min(chunker.chunk_payload, data.size() - from))));
  }
  return {};
}

RetransmitBuffer::RetransmitBuffer(std::size_t capacity) : ring_(checked_capacity(capacity)) {}

void RetransmitBuffer::push(std::uint64_t packet_seq, Instant sent_at, ChunkMessage message) {
  // A full ring drops its oldest entry itself.
  ring_.push_back(Entry{.packet_seq = packet_seq, .sent_at = sent_at, .message = std::move(message)});
}

const RetransmitBuffer::Entry* RetransmitBuffer::find(std::uint64_t packet_seq) const {
  const auto it = std::lower_bound(ring_.begin(), ring_.end(), packet_seq,
                                   [](const Entry& e, std::uint64_t seq) { return e.packet_seq < seq; });
  return it != ring_.end() && it->packet_seq == packet_seq ? &*it : nullptr;
}

RetxDedup::RetxDedup(std::chrono::steady_clock::duration hold, std::size_t cap) : hold_(hold), cap_(cap) {
  QUREL_ASSERT(cap > 0, "retx dedup cap must be > 0");
}

void RetxDedup::record_send(std::uint64_t seq, Instant now) {
  expire(now);
  const auto [it, inserted] = sent_.insert_or_assign(seq, now);
  if (!inserted) return;
  order_.push_back(seq);
  while (order_.size() > cap_) {
    sent_.erase(order_.front());
    order_.pop_front();
  }
}

void RetxDedup::expire(Instant now) {
  while (!order_.empty()) {
    const auto it = sent_.find(order_.front());
    if (it != sent_.end() && now - it->second < hold_) return;
    if (it != sent_.end()) sent_.erase(it);
    order_.pop_front();
  }
}

bool RetxDedup::recently_sent(std::uint64_t seq, Instant now) const {
  const auto it = sent_.find(seq);
  return it != sent_.end() && now - it->second < hold_;
}

std::optional<std::string> NackStatsWindow::roll(std::string_view key, Instant now) {
  if (!window_.due(now)) return std::nullopt;
  std::optional<std::string> line;
  const NackStats& c = counts_;
  if (c.nacks_in > 0) {
    line = fmt::format("[{}] nacks_in={} retransmitted={} not_found={} deduped={} pframe_skipped={}", key, c.nacks_in,
                       c.retransmitted, c.not_found, c.deduplicated, c.pframe_skipped);
  }
  counts_ = {};
  window_.restart(now);
  return line;
}

}  // namespace velko::media::datagram_video
