// video_receive::VideoDepacketizer: turns the media messages of one video key back into complete
// encoded frames: whole-frame messages directly, chunks through the chunk reassembler, and RLNC
// repairs through the sliding-window decoder, whose recovered chunks go to the reassembler too.
// Malformed, short and unknown messages are ignored. A chunk or repair numbered more than the
// decoder's horizon below the highest sequence seen starts a new stream (the robot's publisher
// restarted and numbers from 1 again): both engines are replaced before it is taken.
// Thread safety: a single-threaded class (the ingest task's).
#pragma once

#include <velko/media/video_receive_frames.hpp>
#include <velko/transport_core/chunk_reassembler.hpp>
#include <velko/transport_core/rlnc.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velko::media::video_receive {

class VideoDepacketizer {
 public:
  static constexpr std::size_t kRlncEquations = 128;
  static constexpr std::uint64_t kRlncHorizon = 500;

  static VideoDepacketizer create();

  // Takes one message; appends the frames it completed to `out`; returns the source packets
  // the RLNC decoder recovered (counted even when their header does not parse).
  std::size_t ingest(std::span<const std::byte> message, std::vector<EncodedFrame>& out);
  // As ingest, at the given clocks: `now_ms` monotonic since creation, `wall_ms` epoch
  // milliseconds (tests and the fuzz target drive these).
  std::size_t ingest_at(std::span<const std::byte> message, std::vector<EncodedFrame>& out, std::uint64_t now_ms,
                        std::uint64_t wall_ms);

  const transport_core::ChunkReassembler& reassembler() const { return reassembler_; }
  const transport_core::SlidingWindowDecoder& decoder() const { return decoder_; }

 private:
  VideoDepacketizer();
  // One chunk into the reassembler, after expiring stale frames.
  void ingest_core(std::span<const std::byte> chunk, transport_core::ChunkOrigin origin,
                   std::vector<EncodedFrame>& out, std::uint64_t now_ms, std::uint64_t wall_ms);
  std::size_t take_recovered(const transport_core::RecoveredPackets& recovered, std::vector<EncodedFrame>& out,
                             std::uint64_t now_ms, std::uint64_t wall_ms);
  // A new stream begins at `sequence` when it lies more than the horizon below the highest.
  void restart_if_new_stream(std::uint64_t sequence);

  transport_core::ChunkReassembler reassembler_;
  transport_core::SlidingWindowDecoder decoder_;
  std::chrono::steady_clock::time_point created_;
  transport_core::Equation equation_;  // reused across repairs
};

}  // namespace velko::media::video_receive
