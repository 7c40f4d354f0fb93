// qurel_video::VideoFrame: one encoded frame as the track worker hands it to either video
// publisher (the chunked DatagramVideoPublisher or the whole-frame QurelVideoPublisher).
// Thread safety: a plain value.
#pragma once

#include <velko/media_types/lidar_mask.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace velko::media::qurel_video {

struct VideoFrame {
  std::vector<std::byte> data;              // the access unit (Annex-B for H.264 and H.265)
  std::optional<std::uint64_t> capture_us;  // fabric microseconds; absent when not synchronised
  bool keyframe = false;
  bool force_long_term_reference = false;  // whole-frame publisher only
  // Forwarded to the track's lidar sidecar with the number the publisher gave the frame.
  std::optional<media_types::LidarFrameMask> lidar_mask;
};

}  // namespace velko::media::qurel_video
