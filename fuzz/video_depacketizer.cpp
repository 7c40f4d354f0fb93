// Operation-sequence fuzz target for the video receiver's depacketizer with a fake clock: chunk
// messages laid out from chosen fields (sequences in small ranges so that they meet, with jumps
// far back that start a new stream), repairs of a real encoder over those chunks, raw repair
// bodies, whole frames of every form, raw messages of any kind and length, and clock steps.
// Oracles besides the sanitizers: after every message the reassembler's buffered bytes and
// frames stay within its limits and the RLNC decoder's pending equations within its capacity;
// every completed frame's data fits the frame limit.
#include "fuzz_check.hpp"

#include <velko/media/video_depacketizer.hpp>
#include <velko/media_wire/chunk_header.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

namespace {

using qurel::fuzz::check;
using velko::media::video_receive::EncodedFrame;
using velko::media::video_receive::VideoDepacketizer;
using velko::media_wire::ChunkHeader;
using velko::media_wire::MessageKind;

std::vector<std::byte> chunk(FuzzedDataProvider& in, std::uint64_t& packet_seq) {
  if (in.ConsumeIntegralInRange<int>(0, 20) == 0) {
    packet_seq = in.ConsumeIntegralInRange<std::uint64_t>(0, 3);  // a restarted publisher
  } else {
    packet_seq += in.ConsumeIntegralInRange<std::uint64_t>(0, in.ConsumeBool() ? 3 : 700);
  }
  const ChunkHeader h{.packet_seq = packet_seq,
                      .frame_seq = in.ConsumeIntegralInRange<std::uint64_t>(0, 12),
                      .capture_us = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint64_t>(),
                      .chunk_index = in.ConsumeIntegralInRange<std::uint16_t>(0, 9),
                      .chunk_count = in.ConsumeIntegralInRange<std::uint16_t>(0, 9),
                      .flags = in.ConsumeIntegral<std::uint8_t>(),
                      .reliable = in.ConsumeBool()};
  std::vector<std::byte> message(ChunkHeader::size + in.ConsumeIntegralInRange<std::size_t>(0, 80));
  h.write(message, MessageKind::VideoChunk);
  return message;
}

std::vector<std::byte> raw(FuzzedDataProvider& in, std::uint8_t kind) {
  auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 120));
  std::vector<std::byte> message{std::byte{kind}};
  for (auto b : bytes) message.push_back(std::byte{b});
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  auto depacketizer = VideoDepacketizer::create();
  auto encoder = velko::transport_core::SlidingWindowEncoder::create(in.ConsumeIntegralInRange<std::size_t>(1, 32),
                                                                      in.ConsumeFloatingPointInRange<float>(0, 2));
  const auto& limits = depacketizer.reassembler().config();
  std::uint64_t now = in.ConsumeIntegral<std::uint32_t>();
  std::uint64_t wall = in.ConsumeIntegral<std::uint64_t>();
  std::uint64_t packet_seq = 0;
  std::vector<std::vector<std::byte>> repairs;
  std::vector<EncodedFrame> out;
  for (int step = 0; step < 500 && in.remaining_bytes() > 0; ++step) {
    std::vector<std::byte> message;
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        now += in.ConsumeIntegralInRange<std::uint64_t>(0, 6000);
        wall += in.ConsumeIntegralInRange<std::uint64_t>(0, 6000);
        continue;
      case 1:
      case 2: {
        message = chunk(in, packet_seq);
        for (auto& repair : encoder.add_packet(packet_seq, message).repairs) repairs.push_back(std::move(repair));
        if (in.ConsumeBool()) continue;  // lost on the way
        break;
      }
      case 3:
        if (repairs.empty()) continue;
        message = {std::byte{14}};
        message.insert(message.end(), repairs.back().begin(), repairs.back().end());
        repairs.pop_back();
        break;
      case 4: {
        static constexpr std::uint8_t kWholeKinds[] = {0, 2, 5, 6, 8, 10};
        message = raw(in, kWholeKinds[in.ConsumeIntegralInRange<std::size_t>(0, 5)]);
        break;
      }
      case 5:
        message = raw(in, 14);
        break;
      default:
        message = raw(in, in.ConsumeIntegral<std::uint8_t>());
        if (in.ConsumeBool()) message.resize(in.ConsumeIntegralInRange<std::size_t>(0, 2));
        break;
    }
    out.clear();
    depacketizer.ingest_at(message, out, now, wall);
    check(depacketizer.reassembler().total_bytes() <= limits.max_total_bytes, "buffered bytes within the limit");
    check(depacketizer.reassembler().pending_frames() <= limits.max_pending_frames, "frames within the limit");
    check(depacketizer.decoder().pending().size() <= VideoDepacketizer::kRlncEquations,
          "pending equations within the decoder's capacity");
    for (const auto& frame : out) check(frame.data.size() <= limits.max_frame_bytes, "a frame within the frame limit");
  }
  return 0;
}
