// LidarFrameMask: which pixels of one pushed lidar range image had a return, in run-length form,
// and LidarMaskQueue: the per-track hand-over of masks from the lidar streamer to the video
// pipeline's output stage, keyed by the presentation time of the frame that carries the image.
// Run-length form: the validity flags of all width × height pixels in row-major order as unsigned
// 32-bit big-endian run lengths that alternate valid, invalid, valid, …, always starting with a
// run of valid pixels (of length 0 when the first pixel has no return); the runs add up to
// width × height.
// Thread safety: LidarFrameMask is a plain value; a LidarMaskQueue may be used from any thread
// (the streamer's and GStreamer's streaming thread), its lock held only for one push or take.
#pragma once

#include <qurel/sync/mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velko::media_types {

// The one mask format: runs of unsigned 32-bit big-endian lengths.
inline constexpr std::uint8_t kMaskFormatRuns = 1;

struct LidarFrameMask {
  std::vector<std::byte> mask;  // run-length form
  // Fabric time in microseconds when the frame was pushed; 0 when the fabric clock was not
  // synchronised.
  std::uint64_t capture_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t format = kMaskFormatRuns;

  friend bool operator==(const LidarFrameMask&, const LidarFrameMask&) = default;
};

// The run-length form of `valid` (one flag a pixel, row-major; non-zero: the pixel had a
// return). No flags give no runs. A run longer than 2^32 − 1 pixels is written as the longest
// run, a run of 0 of the other kind, and the rest, which keeps the alternation.
std::vector<std::byte> encode_mask_runs(std::span<const std::uint8_t> valid);

class LidarMaskQueue {
 public:
  // At most this many pairs are held: masks whose frames never leave the encoder are pushed out.
  static constexpr std::size_t kCapacity = 8;

  LidarMaskQueue() = default;
  LidarMaskQueue(const LidarMaskQueue&) = delete;
  LidarMaskQueue& operator=(const LidarMaskQueue&) = delete;

  // Appends the mask of the frame presented at `pts_us`, removing the oldest pair first when
  // kCapacity pairs are held.
  void push(std::uint64_t pts_us, LidarFrameMask mask);

  // The mask of the frame presented at `pts_us`, taken out of the queue; nothing when no pair has
  // that time. Frames leave the encoder in presentation order, so the pairs before it are
  // removed too (their frames are gone); the pairs after it stay.
  std::optional<LidarFrameMask> take(std::uint64_t pts_us);

 private:
  qurel::sync::Mutex<std::deque<std::pair<std::uint64_t, LidarFrameMask>>> pairs_;
};

}  // namespace velko::media_types
