// Fuzz target for the media message readers: every reader is given the same arbitrary bytes.
// Oracles besides the sanitizers:
//  1. a chunk header that parses writes back to the same 32 bytes, save the two places the
//     reader normalises (flag bits 4..7 dropped, `reliable` any byte but 1 read as 0);
//  2. a whole frame of a written kind (5, 10) writes back to the same 18 header bytes, and its
//     payload is the rest of the input for every kind;
//  3. a datagram NACK holds exactly (size - 4) / 8 sequences; a pub/sub NACK's outcome agrees
//     with its count and size;
//  4. a NACK report and an encoder-control command survive writing and reading again.
#include "fuzz_check.hpp"

#include <velko/media_wire/chunk_header.hpp>
#include <velko/media_wire/encoder_control.hpp>
#include <velko/media_wire/message_kind.hpp>
#include <velko/media_wire/nack.hpp>
#include <velko/media_wire/nack_report.hpp>
#include <velko/media_wire/whole_frame.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using qurel::fuzz::check;
using namespace velko::media_wire;

void chunk_header(std::span<const std::byte> in) {
  for (auto kind : {MessageKind::VideoChunk, MessageKind::AudioChunk}) {
    auto h = ChunkHeader::parse_typed(in, kind);
    if (!h) continue;
    check(in.size() >= ChunkHeader::size, "a parsed chunk header has 32 bytes");
    std::array<std::byte, ChunkHeader::size> out{};
    check(h->write(out, kind), "a 32-byte buffer takes a header");
    std::array<std::byte, ChunkHeader::size> expected{};
    std::copy_n(in.begin(), ChunkHeader::size, expected.begin());
    expected[2] &= std::byte{chunk_flags::defined};
    expected[3] = expected[3] == std::byte{1} ? std::byte{1} : std::byte{0};
    check(out == expected, "a parsed chunk header writes back to its bytes");
    check(chunk_payload(in).size() == in.size() - ChunkHeader::size, "the payload is the rest");
  }
}

void whole_frame(std::span<const std::byte> in) {
  auto f = parse_whole_frame(in);
  if (!f) return;
  check(f->payload.data() + f->payload.size() == in.data() + in.size(), "the payload ends with the input");
  check(f->keyframe.has_value() == (f->kind != MessageKind::WholeFrameLegacy &&
                                    f->kind != MessageKind::WholeFrameLegacyPadded),
        "only the forms without flags leave the keyframe to the NAL types");
  if (f->kind == MessageKind::WholeFrame || f->kind == MessageKind::WholeFrameCapture) {
    WholeFrameHeader h{.time_kind = static_cast<FrameTime>(f->kind), .flags = f->flags, .sequence = f->sequence,
                       .time_us = f->time_us};
    std::array<std::byte, WholeFrameHeader::size> out{};
    check(h.write(out), "an 18-byte buffer takes a whole-frame header");
    check(std::equal(out.begin(), out.end(), in.begin()), "a whole-frame header writes back to its bytes");
    check(f->payload.size() == in.size() - WholeFrameHeader::size, "the payload follows the header");
  }
}

void nacks(std::span<const std::byte> in) {
  if (auto seqs = parse_nack(in)) check(seqs->size() * 8 + 4 == in.size(), "a datagram NACK is 4 + 8n bytes");
  auto pubsub = parse_pubsub_nack(in);
  if (const auto* s = std::get_if<NackSequences>(&pubsub)) {
    check(2 + 8 * s->sequences.size() <= in.size(), "a pub/sub NACK's sequences lie in the input");
  } else if (const auto* t = std::get_if<NackTruncated>(&pubsub)) {
    check(t->actual == in.size() && t->expected > t->actual, "a truncated pub/sub NACK is shorter than promised");
  } else {
    check(in.size() < 2, "only 0 or 1 byte is ignored silently");
  }
  if (auto rtt = parse_nack_report(in)) {
    auto again = nack_report(*rtt);
    check(std::equal(again.begin(), again.end(), in.begin()), "a NACK report writes back to its bytes");
  }
}

void encoder_control(std::span<const std::byte> in) {
  auto command = parse_encoder_control(in);
  if (!command) return;
  std::vector<std::byte> out;
  write_encoder_control(out, *command);
  check(parse_encoder_control(out) == command, "an encoder command survives writing and reading");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  (void)message_kind_of(in);
  chunk_header(in);
  whole_frame(in);
  nacks(in);
  encoder_control(in);
  return 0;
}
