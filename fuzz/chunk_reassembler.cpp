// Operation-sequence fuzz target for the chunk reassembler with a fake clock: chunk messages
// laid out from chosen fields (frames, indices, counts and packet sequences in small ranges so
// that they meet; flags, capture times, payload sizes, origins), raw messages, clock steps and
// expiries, under small limits chosen by the input. Oracles besides the sanitizers: after every
// operation the bytes buffered never exceed the total limit and the frames in progress never
// exceed theirs; a completed frame holds its chunk count's payloads within the frame limit.
#include "fuzz_check.hpp"

#include <velko/media_wire/chunk_header.hpp>
#include <velko/transport_core/chunk_reassembler.hpp>

#include <FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace {

using qurel::fuzz::check;
using namespace velko::transport_core;
using velko::media_wire::ChunkHeader;
using velko::media_wire::MessageKind;

std::vector<std::byte> chunk(FuzzedDataProvider& in) {
  const ChunkHeader h{.packet_seq = in.ConsumeIntegralInRange<std::uint64_t>(0, 300),
                      .frame_seq = in.ConsumeIntegralInRange<std::uint64_t>(0, 12),
                      .capture_us = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint64_t>(),
                      .chunk_index = in.ConsumeIntegralInRange<std::uint16_t>(0, 9),
                      .chunk_count = in.ConsumeIntegralInRange<std::uint16_t>(0, 9),
                      .flags = in.ConsumeIntegral<std::uint8_t>(),
                      .reliable = in.ConsumeBool()};
  std::vector<std::byte> message(ChunkHeader::size + in.ConsumeIntegralInRange<std::size_t>(0, 80));
  h.write(message, in.ConsumeIntegralInRange<int>(0, 15) == 0 ? MessageKind::AudioChunk : MessageKind::VideoChunk);
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const ChunkReassemblerConfig config{
      .frame_timeout_ms = in.ConsumeIntegralInRange<std::uint64_t>(0, 1000),
      .keyframe_timeout_ms = in.ConsumeIntegralInRange<std::uint64_t>(0, 5000),
      .dedup_window = in.ConsumeIntegralInRange<std::size_t>(0, 64),
      .max_pending_frames = in.ConsumeIntegralInRange<std::size_t>(0, 8),
      .max_total_bytes = in.ConsumeIntegralInRange<std::uint64_t>(0, 400),
      .max_frame_bytes = in.ConsumeIntegralInRange<std::uint64_t>(0, 300),
      .max_chunks_per_frame = in.ConsumeIntegralInRange<std::uint16_t>(0, 10),
  };
  auto r = ChunkReassembler::create(config);
  const auto& limits = r.config();
  std::uint64_t now = in.ConsumeIntegral<std::uint32_t>();
  std::uint64_t wall = in.ConsumeIntegral<std::uint64_t>();
  for (int step = 0; step < 500 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        now += in.ConsumeIntegralInRange<std::uint64_t>(0, 700);
        wall += in.ConsumeIntegralInRange<std::uint64_t>(0, 700);
        break;
      case 1:
        for (const auto& d : r.expire(wall, now)) check(d.summary.missing > 0, "an expired frame lacked chunks");
        break;
      case 2: {
        auto raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64));
        (void)r.ingest_packet(std::as_bytes(std::span(raw)), MessageKind::VideoChunk, now, ChunkOrigin::Network);
        break;
      }
      default: {
        const auto message = chunk(in);
        const auto origin = static_cast<ChunkOrigin>(in.ConsumeIntegralInRange<int>(0, 2));
        const std::uint32_t ids[] = {in.ConsumeIntegral<std::uint32_t>(), in.ConsumeIntegral<std::uint32_t>()};
        auto result = r.ingest_packet(message, MessageKind::VideoChunk, now, origin, ids);
        if (const auto* done = std::get_if<ChunkReassembler::Complete>(&result)) {
          check(done->bytes.size() <= limits.max_frame_bytes, "a completed frame is within the frame limit");
          check(done->summary.missing == 0, "a completed frame lacks nothing");
          check(done->summary.chunk_count >= 1, "a completed frame has chunks");
        }
        break;
      }
    }
    check(r.total_bytes() <= limits.max_total_bytes, "buffered bytes stay within the total limit");
    check(r.pending_frames() <= limits.max_pending_frames, "frames in progress stay within their limit");
  }
  return 0;
}
