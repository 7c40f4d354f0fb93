// The run-time levers of a GStreamer video pipeline's encoders, beside VideoPipeline's own
// set_bitrate, request_keyframe, set_intra_refresh, set_gop and set_output_resolution: the crop
// rectangle and the resize rule, a pure function so its clamps are checked without a pipeline.
// Thread safety: plain values and a pure function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::pipeline {

struct CropRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const CropRect&, const CropRect&) = default;
};

namespace gst_control {

struct ResizePlan {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<CropRect> crop;       // kept (and clamped), or cleared
  std::vector<std::string> warnings;  // the lines to log at warning level, in order
};

// The output size for a request of `width` × `height` on track `track` (named in the warnings):
// at least 16 each, at most the native size when it is known, even, and, against the native
// size or the kept crop, no more than a 16:1 downscale. The crop is clamped into the native
// frame or cleared.
ResizePlan plan_resize(std::string_view track, std::uint32_t width, std::uint32_t height,
                       std::optional<std::pair<std::uint32_t, std::uint32_t>> native, std::optional<CropRect> crop);

}  // namespace gst_control
}  // namespace velko::pipeline
