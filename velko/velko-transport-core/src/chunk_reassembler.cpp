#include <velko/transport_core/chunk_reassembler.hpp>

#include <velko/media_wire/chunk_header.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace velko::transport_core {

namespace detail::chunk_reassembler {

// Removed frames kept for their buffers, and the largest buffer worth keeping.
constexpr std::size_t spare_frames = 4;
constexpr std::size_t spare_buffer_limit = std::size_t{8} << 20;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

ChunkReassemblerConfig clamped(ChunkReassemblerConfig c) {
  c.max_pending_frames = std::max<std::size_t>(c.max_pending_frames, 1);
  c.max_total_bytes = std::max<std::uint64_t>(c.max_total_bytes, 1);
  c.max_frame_bytes = std::clamp<std::uint64_t>(c.max_frame_bytes, 1, c.max_total_bytes);
  c.max_chunks_per_frame = std::max<std::uint16_t>(c.max_chunks_per_frame, 1);
  return c;
}

// Adds the values of `from` to the sorted, repeat-free `into`.
void merge_ids(std::vector<std::uint32_t>& into, std::span<const std::uint32_t> from) {
  for (auto id : from) {
    auto at = std::lower_bound(into.begin(), into.end(), id);
    if (at == into.end() || *at != id) into.insert(at, id);
  }
}

}  // namespace detail::chunk_reassembler

using namespace detail::chunk_reassembler;

ChunkReassembler::ChunkReassembler(const ChunkReassemblerConfig& config)
    : config_(clamped(config)), seen_(config_.dedup_window) {
  frames_.reserve(std::min<std::size_t>(config_.max_pending_frames, 1024));
}

ChunkReassembler ChunkReassembler::create(const ChunkReassemblerConfig& config) { return ChunkReassembler(config); }

ChunkReassembler::Result ChunkReassembler::ingest_packet(std::span<const std::byte> message, media_wire::MessageKind kind,
                                                         std::uint64_t now_ms, ChunkOrigin origin,
                                                         std::span<const std::uint32_t> ids) {
  ++counters_.ingested;
  const auto reject = [this](bool limit) {
    ++counters_.rejected;
    if (limit) ++counters_.limit_rejections;
    return Rejected{};
  };
  const auto header = media_wire::ChunkHeader::parse_typed(message, kind);
  if (!header || header->chunk_count == 0 || header->chunk_index >= header->chunk_count) return reject(false);
  if (header->chunk_count > config_.max_chunks_per_frame) return reject(true);
  const auto payload = message.subspan(media_wire::ChunkHeader::size);
  const std::uint64_t size = payload.size();
  if (size > config_.max_frame_bytes) return reject(true);

  // From here on the packet sequence stays remembered, whatever becomes of the chunk.
  if (seen_.seen_or_remember(header->packet_seq)) {
    ++counters_.duplicates;
    return Duplicate{};
  }

  auto it = latest_key_ == header->frame_seq ? latest_frame_ : frames_.find(header->frame_seq);
  if (it == frames_.end()) {
    while (frames_.size() >= config_.max_pending_frames) {
      if (!evict_oldest(std::nullopt)) return reject(true);
    }
    it = start_frame(header->frame_seq, header->chunk_count, now_ms);
  }
  latest_key_ = header->frame_seq;
  latest_frame_ = it;
  PendingFrame& frame = it->second;
  if (frame.chunk_count != header->chunk_count) return reject(false);
  ChunkSlot& slot = frame.slots[header->chunk_index];
  if (slot.filled) {
    ++counters_.duplicates;
    return Duplicate{};
  }
  if (saturating_add(frame.bytes, size) > config_.max_frame_bytes) {
    remove_pending(it);
    return reject(true);
  }
  while (saturating_add(total_bytes_, size) > config_.max_total_bytes) {
    if (!evict_oldest(header->frame_seq)) {
      remove_pending(it);
      return reject(true);
    }
  }

  frame.keyframe |= (header->flags & media_wire::chunk_flags::keyframe) != 0;
  frame.sealed |= (header->flags & media_wire::chunk_flags::sealed) != 0;
  if (frame.capture_us == 0) frame.capture_us = header->capture_us;
  frame.last_seen_ms = now_ms;
  if (origin == ChunkOrigin::Reconstructed) frame.reconstructed.push_back(header->chunk_index);
  if (origin == ChunkOrigin::Recovered) frame.recovered.push_back(header->chunk_index);
  merge_ids(frame.ids, ids);

  slot = {.offset = frame.data.size(), .size = payload.size(), .filled = true};
  frame.data.insert(frame.data.end(), payload.begin(), payload.end());
  ++frame.received;
  frame.bytes += size;
  total_bytes_ += size;
  if (frame.received < frame.chunk_count) return Pending{};

  Complete done;
  done.frame_seq = header->frame_seq;
  done.capture_us = frame.capture_us;
  done.keyframe = frame.keyframe;
  done.sealed = frame.sealed;
  done.summary = summary(frame, {});
  done.bytes.reserve(frame.data.size());
  for (const ChunkSlot& s : frame.slots) {
    const auto from = frame.data.begin() + static_cast<std::ptrdiff_t>(s.offset);
    done.bytes.insert(done.bytes.end(), from, from + static_cast<std::ptrdiff_t>(s.size));
  }
  remove_pending(it);
  ++counters_.completed;
  return done;
}

std::vector<DroppedFrame> ChunkReassembler::expire(std::uint64_t wall_now_ms, std::uint64_t now_ms) {
  std::vector<DroppedFrame> dropped;
  const std::uint64_t keyframe_timeout = std::max(config_.keyframe_timeout_ms, config_.frame_timeout_ms);
  for (auto it = frames_.begin(); it != frames_.end();) {
    const PendingFrame& frame = it->second;
    const std::uint64_t age = now_ms > frame.first_seen_ms ? now_ms - frame.first_seen_ms : 0;
    const bool expired =
        frame.keyframe ? age > keyframe_timeout
                       : age > config_.frame_timeout_ms ||
                             (frame.capture_us != 0 &&
                              saturating_add(config_.frame_timeout_ms, frame.capture_us / 1000) < wall_now_ms);
    if (!expired) {
      ++it;
      continue;
    }
    std::vector<std::uint16_t> missing;
    for (std::size_t i = 0; i < frame.slots.size(); ++i) {
      if (!frame.slots[i].filled) missing.push_back(static_cast<std::uint16_t>(i));
    }
    dropped.push_back({.summary = summary(frame, missing),
                       .frame_seq = it->first,
                       .capture_us = frame.capture_us,
                       .keyframe = frame.keyframe});
    ++counters_.expired;
    auto next = std::next(it);
    remove_pending(it);
    it = next;
  }
  return dropped;
}

bool ChunkReassembler::evict_oldest(std::optional<std::uint64_t> keep) {
  auto victim = frames_.end();
  for (auto it = frames_.begin(); it != frames_.end(); ++it) {
    if (keep && it->first == *keep) continue;
    if (victim == frames_.end()) {
      victim = it;
      continue;
    }
    const PendingFrame& a = it->second;
    const PendingFrame& b = victim->second;
    if (a.keyframe != b.keyframe ? !a.keyframe : a.first_seen_ms < b.first_seen_ms) victim = it;
  }
  if (victim == frames_.end()) return false;
  remove_pending(victim);
  ++counters_.evicted;
  return true;
}

void ChunkReassembler::remove_pending(Frames::iterator frame) {
  if (latest_key_ == frame->first) latest_key_.reset();
  total_bytes_ -= std::min(total_bytes_, frame->second.bytes);
  auto node = frames_.extract(frame);
  if (spare_frames_.size() < spare_frames && node.mapped().data.capacity() <= spare_buffer_limit) {
    spare_frames_.push_back(std::move(node));
  }
}

ChunkReassembler::Frames::iterator ChunkReassembler::start_frame(std::uint64_t frame_seq, std::uint16_t chunk_count,
                                                                std::uint64_t now_ms) {
  Frames::iterator it;
  if (spare_frames_.empty()) {
    it = frames_.try_emplace(frame_seq).first;
  } else {
    auto node = std::move(spare_frames_.back());
    spare_frames_.pop_back();
    node.key() = frame_seq;
    it = frames_.insert(std::move(node)).position;
  }
  PendingFrame& f = it->second;
  f.data.clear();
  f.slots.assign(chunk_count, ChunkSlot{});
  f.reconstructed.clear();
  f.recovered.clear();
  f.ids.clear();
  f.capture_us = 0;
  f.first_seen_ms = now_ms;
  f.last_seen_ms = now_ms;
  f.bytes = 0;
  f.chunk_count = chunk_count;
  f.received = 0;
  f.keyframe = false;
  f.sealed = false;
  return it;
}

FrameSummary summary(const PendingFrame& frame, std::span<const std::uint16_t> missing) {
  std::vector<std::uint16_t> listed;
  listed.reserve(frame.reconstructed.size() + frame.recovered.size() + missing.size());
  listed.insert(listed.end(), frame.reconstructed.begin(), frame.reconstructed.end());
  listed.insert(listed.end(), frame.recovered.begin(), frame.recovered.end());
  listed.insert(listed.end(), missing.begin(), missing.end());
  std::sort(listed.begin(), listed.end());
  listed.erase(std::unique(listed.begin(), listed.end()), listed.end());

  FrameSummary s;
  for (std::size_t i = 0; i < listed.size();) {
    std::size_t end = i;
    // 65535 has no successor: the run ends there.
    while (end + 1 < listed.size() && listed[end] != 0xFFFF && listed[end + 1] == listed[end] + 1) ++end;
    s.ranges.push_back(format_range(listed[i], listed[end]));
    i = end + 1;
  }
  s.ids = frame.ids;
  s.first_seen_ms = frame.first_seen_ms;
  s.last_seen_ms = frame.last_seen_ms;
  s.chunk_count = frame.chunk_count;
  const std::size_t rebuilt = frame.reconstructed.size() + frame.recovered.size();
  s.direct = static_cast<std::uint16_t>(frame.received > rebuilt ? frame.received - rebuilt : 0);
  s.reconstructed = frame.reconstructed.size();
  s.recovered = frame.recovered.size();
  s.missing = missing.size();
  return s;
}

std::string format_range(std::uint16_t first, std::uint16_t last) {
  return first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
}

}  // namespace velko::transport_core
