// The operator's end of the media tests: what a video key carries, read from a subscriber,
// and a depacketizer built from the receiver's parts (repair decoding, then reassembly).
#pragma once

#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/transport_core/chunk_reassembler.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <qurel/api/sample.hpp>
#include <qurel/api/subscriber.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace velko::media::test {

using Message = std::vector<std::byte>;

// The next message of `subscriber`, or nothing after `patience`.
inline std::optional<Message> next_message(const qurel::Subscriber& subscriber,
                                           std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  auto sample = subscriber.handler()->recv_for(patience);
  if (!sample || !*sample) return std::nullopt;
  const auto payload = (*sample)->payload.to_bytes();
  const auto bytes = std::as_bytes(payload.bytes());
  return Message(bytes.begin(), bytes.end());
}

inline media_wire::ChunkHeader header_of(const Message& m) { return media_wire::ChunkHeader::parse(m).value(); }

// Feeds chunks and repairs to a SlidingWindowDecoder and what arrives or is recovered to a
// ChunkReassembler; keeps the frames completed and the chunks recovered.
class Depacketizer {
 public:
  Depacketizer()
      : decoder_(transport_core::SlidingWindowDecoder::create(256, 1024)),
        reassembler_(transport_core::ChunkReassembler::create({.frame_timeout_ms = 600'000,
                                                               .keyframe_timeout_ms = 600'000,
                                                               .max_pending_frames = 4096})) {}

  void on_message(std::span<const std::byte> m) {
    if (m.size() < 2) return;
    if (m[0] == std::byte{media_wire::to_byte(media_wire::MessageKind::VideoChunk)}) {
      const auto header = media_wire::ChunkHeader::parse(m);
      if (!header) return;
      ingest(m, transport_core::ChunkOrigin::Network);
      for (auto& [seq, bytes] : decoder_.add_source(header->packet_seq, m)) recover(seq, bytes);
    } else if (m[0] == std::byte{media_wire::to_byte(media_wire::MessageKind::VideoRepair)}) {
      const auto equation = transport_core::parse_rlnc_repair(m.subspan(1));
      if (!equation) return;
      for (auto& [seq, bytes] : decoder_.add_repair(*equation)) recover(seq, bytes);
    }
  }

  const std::map<std::uint64_t, std::vector<std::byte>>& frames() const { return frames_; }
  const std::map<std::uint64_t, std::vector<std::byte>>& recovered() const { return recovered_; }

 private:
  void recover(std::uint64_t seq, const std::vector<std::byte>& bytes) {
    recovered_[seq] = bytes;
    ingest(bytes, transport_core::ChunkOrigin::Recovered);
  }
  void ingest(std::span<const std::byte> m, transport_core::ChunkOrigin origin) {
    auto result = reassembler_.ingest_packet(m, media_wire::MessageKind::VideoChunk, ++now_, origin);
    if (auto* done = std::get_if<transport_core::ChunkReassembler::Complete>(&result)) {
      frames_[done->frame_seq] = std::move(done->bytes);
    }
  }

  transport_core::SlidingWindowDecoder decoder_;
  transport_core::ChunkReassembler reassembler_;
  std::map<std::uint64_t, std::vector<std::byte>> frames_;
  std::map<std::uint64_t, std::vector<std::byte>> recovered_;
  std::uint64_t now_ = 0;
};

}  // namespace velko::media::test
