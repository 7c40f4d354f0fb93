// What the media test support's own tests send: chunk and whole-frame messages numbered as a
// publisher would, put through a plain publisher.
#pragma once

#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/whole_frame.hpp>

#include <qurel/api/bytes.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace velko::media_testing::test {

// A kind-12 chunk message with `packet_seq` and 10 bytes of payload.
inline qurel::QBytes chunk(std::uint64_t packet_seq) {
  std::vector<std::uint8_t> bytes(media_wire::ChunkHeader::size + 10, 0xAB);
  media_wire::ChunkHeader{.packet_seq = packet_seq, .frame_seq = packet_seq, .chunk_index = 0, .chunk_count = 1}.write(
      std::as_writable_bytes(std::span(bytes)), media_wire::MessageKind::VideoChunk);
  return qurel::QBytes(std::move(bytes));
}

// A kind-10 whole frame with `sequence`.
inline qurel::QBytes whole_frame(std::uint64_t sequence) {
  std::vector<std::byte> bytes;
  const std::byte payload[4] = {std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x65}};
  media_wire::WholeFrameHeader{.time_kind = media_wire::FrameTime::Capture, .sequence = sequence, .time_us = 1}.append(
      bytes, payload);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return qurel::QBytes(std::span<const std::uint8_t>(data, bytes.size()));
}

}  // namespace velko::media_testing::test
