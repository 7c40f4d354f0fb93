// FrameFormat: the pixel or bitstream format of frames that enter a video track from outside a
// camera (frames pushed by the application, shared-memory frames, a track's source format). It
// parses user-supplied names, gives the canonical names under which formats are shown and handed
// to GStreamer (the raw ones are GStreamer's raw-video format names), and computes the plane
// layout of a raw frame, from which buffer sizes and plane offsets derive. The compressed formats
// (MJPEG, H264, H265) have no layout.
// Sizes are machine words (64 bits here) computed with overflow checks; every failure is an error
// value whose text is meant for the user.
// Thread safety: a plain value type; pure functions.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velko::media_types {

// One plane of a raw frame; sizes in bytes.
struct PlaneLayout {
  std::size_t offset = 0;     // start of the plane from the start of the frame buffer
  std::size_t stride = 0;     // distance between the starts of two successive rows
  std::size_t row_bytes = 0;  // pixel data in one row (the smallest stride)
  std::size_t rows = 0;
  // 2 for the interleaved chroma plane of NV12/NV21 and the GRAY16LE plane, 1 otherwise.
  std::size_t element_bytes = 1;

  friend bool operator==(const PlaneLayout&, const PlaneLayout&) = default;
};

class FrameFormat;
struct FrameLayout;

// A layout, nothing for a compressed format, or the refusal's text.
using LayoutResult = std::expected<std::optional<FrameLayout>, std::string>;

class FrameFormat {
 public:
  // In this order (the index is the value).
  enum Value : std::uint8_t {
    NV12,      // 4:2:0, Y plane + interleaved UV plane
    NV21,      // 4:2:0, Y plane + interleaved VU plane
    I420,      // 4:2:0, Y, U and V planes
    YUY2,      // packed 4:2:2 (Y0 U Y1 V)
    UYVY,      // packed 4:2:2 (U Y0 V Y1)
    BGRA,      // 4 bytes a pixel
    RGBA,      // 4 bytes a pixel
    BGRx,      // 4 bytes a pixel, fourth byte ignored
    RGBx,      // 4 bytes a pixel, fourth byte ignored
    RGB,       // 3 bytes a pixel
    BGR,       // 3 bytes a pixel
    GRAY8,     // 1 byte a pixel
    GRAY16LE,  // 2 bytes a pixel, little-endian
    MJPEG,     // one JPEG image a frame
    H264,      // H.264 Annex-B access units
    H265,      // H.265 Annex-B access units
  };

  constexpr FrameFormat(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): a value of the enumeration
  constexpr operator Value() const { return value_; }    // NOLINT(google-explicit-constructor): switch and compare

  // The format a user-supplied name stands for: white space at both ends is trimmed and ASCII
  // capitals are made small before the name is compared with the accepted names (nv12; nv21;
  // i420, yu12, yuv420p; yuy2, yuyv; uyvy; bgra; rgba; bgrx; rgbx; rgb, rgb888i; bgr, bgr888i;
  // gray8, grey8, mono8, grey, y800, 8uc1; gray16, grey16, mono16, 16uc1, gray16le, gray16_le;
  // mjpeg, mjpg, jpeg, image/jpeg; h264, h.264, avc, video/h264; h265, h.265, hevc, video/h265).
  // Errors: "unsupported frame format '{}'; expected …" quoting `text` as given.
  static std::expected<FrameFormat, std::string> parse(std::string_view text);

  // "NV12", …, "GRAY16_LE", "MJPEG", "H264", "H265".
  std::string_view canonical_name() const;
  // The enumerator's own name ("GRAY16LE").
  std::string_view debug_name() const;
  bool is_compressed() const { return value_ >= MJPEG; }

  // The layout of a tightly packed frame of `width` × `height` pixels: every stride equals its
  // row bytes, the first plane starts at 0 and each further one where the previous ends. Nothing
  // for a compressed format. Errors, in this order: a zero size ("frame dimensions must be
  // non-zero, got {}x{}", for every format); an odd width or height for NV12, NV21, I420, an odd
  // width for YUY2, UYVY ("{} raw frames require even width and height, got {}x{}", "… require an
  // even width, …"); a byte count beyond a machine word ("frame byte size overflows usize for
  // {}x{} {}").
  LayoutResult tight_layout(std::uint32_t width, std::uint32_t height) const;

  // The general form: the planes' strides given, one per plane in plane order, each at least the
  // plane's row bytes and a multiple of its element size; each plane starts where the previous
  // one ends (offset + stride × rows). Refuses as tight_layout does, and a stride list of the
  // wrong length or with a stride too small or misaligned.
  LayoutResult layout_with_strides(std::uint32_t width, std::uint32_t height,
                                   std::span<const std::size_t> strides) const;

 private:
  Value value_;
};

// The layout of one raw frame.
struct FrameLayout {
  std::vector<PlaneLayout> planes;  // one to three, in plane order
  std::size_t total_size = 0;       // bytes of the whole frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameFormat format = FrameFormat::NV12;

  // The bytes a frame buffer must hold: the largest offset + stride × rows over the planes
  // (total_size for a tight layout).
  std::size_t buffer_extent() const;

  friend bool operator==(const FrameLayout&, const FrameLayout&) = default;
};

}  // namespace velko::media_types

// The debug form: the enumerator's name.
template <>
struct fmt::formatter<velko::media_types::FrameFormat> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(velko::media_types::FrameFormat format, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", format.debug_name());
  }
};
