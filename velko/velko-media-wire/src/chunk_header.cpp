#include <velko/media_wire/big_endian.hpp>
#include <velko/media_wire/chunk_header.hpp>

namespace velko::media_wire {

std::optional<MessageKind> message_kind_of(std::span<const std::byte> payload) {
  if (payload.size() < 2) return std::nullopt;
  switch (auto kind = static_cast<MessageKind>(payload[0])) {
    case MessageKind::WholeFrameLegacy:
    case MessageKind::WholeFrameLegacyPadded:
    case MessageKind::WholeFrame:
    case MessageKind::WholeFramePadded:
    case MessageKind::WholeFrameCaptureLegacy:
    case MessageKind::NackReport:
    case MessageKind::WholeFrameCapture:
    case MessageKind::VideoChunk:
    case MessageKind::DatagramNack:
    case MessageKind::VideoRepair:
    case MessageKind::AudioChunk:
    case MessageKind::AudioRepair:
      return kind;
  }
  return std::nullopt;
}

bool ChunkHeader::write(std::span<std::byte> buffer, MessageKind kind) const {
  if (buffer.size() < size) return false;
  buffer[0] = static_cast<std::byte>(kind);
  buffer[1] = static_cast<std::byte>(version);
  buffer[2] = static_cast<std::byte>(flags & chunk_flags::defined);
  buffer[3] = static_cast<std::byte>(reliable ? 1 : 0);
  write_be(buffer.subspan(4), packet_seq);
  write_be(buffer.subspan(12), frame_seq);
  write_be(buffer.subspan(20), chunk_index);
  write_be(buffer.subspan(22), chunk_count);
  write_be(buffer.subspan(24), capture_us);
  return true;
}

std::optional<ChunkHeader> ChunkHeader::parse(std::span<const std::byte> message) {
  return parse_typed(message, MessageKind::VideoChunk);
}

std::optional<ChunkHeader> ChunkHeader::parse_typed(std::span<const std::byte> message, MessageKind kind) {
  if (message.size() < size || message[0] != static_cast<std::byte>(kind) ||
      message[1] != static_cast<std::byte>(version)) {
    return std::nullopt;
  }
  ChunkHeader h;
  h.flags = static_cast<std::uint8_t>(std::to_integer<std::uint8_t>(message[2]) & chunk_flags::defined);
  h.reliable = message[3] == std::byte{1};
  h.packet_seq = read_be<std::uint64_t>(message.subspan(4));
  h.frame_seq = read_be<std::uint64_t>(message.subspan(12));
  h.chunk_index = read_be<std::uint16_t>(message.subspan(20));
  h.chunk_count = read_be<std::uint16_t>(message.subspan(22));
  h.capture_us = read_be<std::uint64_t>(message.subspan(24));
  return h;
}

}  // namespace velko::media_wire
