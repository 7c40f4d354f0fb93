#include <velko/media/video_depacketizer.hpp>

#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/media_wire/whole_frame.hpp>

#include <variant>

namespace velko::media::video_receive {

namespace detail::depacketizer {

transport_core::ChunkReassembler fresh_reassembler() {
  return transport_core::ChunkReassembler::create(transport_core::ChunkReassemblerConfig{});
}

transport_core::SlidingWindowDecoder fresh_decoder() {
  return transport_core::SlidingWindowDecoder::create(VideoDepacketizer::kRlncEquations, VideoDepacketizer::kRlncHorizon);
}

std::vector<std::uint8_t> octets(std::span<const std::byte> bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return {data, data + bytes.size()};
}

std::uint64_t wall_now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace detail::depacketizer

VideoDepacketizer::VideoDepacketizer()
    : reassembler_(detail::depacketizer::fresh_reassembler()),
      decoder_(detail::depacketizer::fresh_decoder()),
      created_(std::chrono::steady_clock::now()) {}

VideoDepacketizer VideoDepacketizer::create() { return VideoDepacketizer(); }

std::size_t VideoDepacketizer::ingest(std::span<const std::byte> message, std::vector<EncodedFrame>& out) {
  auto since = std::chrono::steady_clock::now() - created_;
  auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  return ingest_at(message, out, now_ms, detail::depacketizer::wall_now_ms());
}

std::size_t VideoDepacketizer::ingest_at(std::span<const std::byte> message, std::vector<EncodedFrame>& out,
                                         std::uint64_t now_ms, std::uint64_t wall_ms) {
  using media_wire::MessageKind;
  if (message.size() < 2) {
    return 0;
  }
  auto kind = media_wire::message_kind_of(message);
  if (!kind) {
    return 0;
  }
  switch (*kind) {
    case MessageKind::VideoChunk: {
      auto header = media_wire::ChunkHeader::parse(message);
      if (!header) {
        return 0;
      }
      restart_if_new_stream(header->packet_seq);
      auto recovered = decoder_.add_source(header->packet_seq, message);
      ingest_core(message, transport_core::ChunkOrigin::Network, out, now_ms, wall_ms);
      return take_recovered(recovered, out, now_ms, wall_ms);
    }
    case MessageKind::VideoRepair: {
      if (!transport_core::parse_rlnc_repair(message.subspan(1), equation_)) {
        return 0;
      }
      // Its newest source position decides: a repair of an old stream still names old numbers.
      std::size_t width = equation_.coefficients.size();
      restart_if_new_stream(equation_.base + (width > 0 ? width - 1 : 0));
      return take_recovered(decoder_.add_repair(equation_), out, now_ms, wall_ms);
    }
    default:
      break;
  }
  auto frame = media_wire::parse_whole_frame(message);
  if (!frame) {
    return 0;  // another kind (9, 13, audio), or too short for its form
  }
  EncodedFrame encoded{.capture_timestamp_us = frame->capture_us,
                       .data = detail::depacketizer::octets(frame->payload),
                       .sequence = frame->sequence,
                       .keyframe = false};
  encoded.keyframe = frame->keyframe ? *frame->keyframe
                                     : media_wire::keyframe_from_nal_types(annex_b_nal_first_bytes(encoded.data));
  out.push_back(std::move(encoded));
  return 0;
}

std::size_t VideoDepacketizer::take_recovered(const transport_core::RecoveredPackets& recovered,
                                              std::vector<EncodedFrame>& out, std::uint64_t now_ms,
                                              std::uint64_t wall_ms) {
  for (const auto& [sequence, bytes] : recovered) {
    if (media_wire::ChunkHeader::parse(bytes)) {
      ingest_core(bytes, transport_core::ChunkOrigin::Recovered, out, now_ms, wall_ms);
    }
  }
  return recovered.size();
}

void VideoDepacketizer::ingest_core(std::span<const std::byte> chunk, transport_core::ChunkOrigin origin,
                                    std::vector<EncodedFrame>& out, std::uint64_t now_ms, std::uint64_t wall_ms) {
  reassembler_.expire(wall_ms, now_ms);
  auto result = reassembler_.ingest_packet(chunk, media_wire::MessageKind::VideoChunk, now_ms, origin);
  if (auto* complete = std::get_if<transport_core::ChunkReassembler::Complete>(&result)) {
    out.push_back(EncodedFrame{
        .capture_timestamp_us = complete->capture_us != 0 ? std::optional(complete->capture_us) : std::nullopt,
        .data = detail::depacketizer::octets(complete->bytes),
        .sequence = complete->frame_seq,
        .keyframe = complete->keyframe});
  }
}

void VideoDepacketizer::restart_if_new_stream(std::uint64_t sequence) {
  const std::uint64_t highest = decoder_.highest();
  if (highest > sequence && highest - sequence > kRlncHorizon) {
    reassembler_ = detail::depacketizer::fresh_reassembler();
    decoder_ = detail::depacketizer::fresh_decoder();
  }
}

}  // namespace velko::media::video_receive
