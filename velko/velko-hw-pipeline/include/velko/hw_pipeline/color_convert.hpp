// Pixel conversion for the native pipeline, whose encoder takes one format only: NV12 (limited
// range, BT.601 integer coefficients). Every raw frame format becomes NV12, an NV12 frame is
// scaled to the encoder's size, wrapped in a platform pixel buffer, and MJPEG images are decoded
// to RGB first.
//
// An NV12 frame of W × H is W·H·3/2 bytes (integer arithmetic): W·H luma bytes, then the
// interleaved U, V pairs, one per 2×2 block, W bytes per chroma row. Input rows are tight (row
// stride = W × bytes per pixel). Arithmetic is integer only: 8-bit colour coefficients, 16.16
// fixed point for scaling, right shifts of negative values rounding toward minus infinity.
// Each converter allocates exactly its one output. Odd widths and heights (which the RGB, BGR(A)
// and grey formats accept) give the same bytes an even size would for the blocks that fit; the
// blocks of the last row and column read their samples clamped to the frame and drop the chroma
// bytes that fall past the end of the output.
// The converters take a correctly sized input for granted (the caller checks the frame's size
// first); an input too short for its frame gives the zero-filled frame, never a read past it.
// Thread safety: pure functions, apart from PixelBuffer (one owner) and decode_to_rgb (safe on
// any number of threads at once).
#pragma once

#include <velko/core/boxed_error.hpp>
#include <velko/media_types/frame_format.hpp>
#include <velko/platform/apple_media.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace velko::hw_pipeline {

// The NV12 frame of a `width` × `height` frame of `format`:
//  NV12, NV21: the first min(length, W·H·3/2) bytes (a short input stays short), NV21's chroma
//  pairs swapped; I420: its U and V planes interleaved; YUY2, UYVY: packed_yuv_to_nv12; the
//  RGB family: rgb_family_to_nv12; GRAY8, GRAY16LE: the grey reductions.
// MJPEG, H264 and H265 are decoded first: passing one is a broken invariant (the process stops).
std::vector<std::byte> convert_to_nv12(std::span<const std::byte> bytes, std::uint32_t width, std::uint32_t height,
                                       media_types::FrameFormat format);

// Packed 4:2:2 (4 bytes per two pixels, row stride 2·W) with the first luma byte of a pair at
// `y0_offset` (the second two bytes later) and its U and V at `u_offset`, `v_offset`. Chroma of
// even rows is kept, that of odd rows dropped (no vertical averaging). Offsets must lie inside
// the four bytes of a pair (a broken invariant otherwise). An odd width, which these formats'
// layout refuses, still reads nothing past a row: its lone last pixel takes the first luma byte
// of its half pair and the chroma of the last whole pair (neutral when there is none).
std::vector<std::byte> packed_yuv_to_nv12(std::span<const std::byte> bytes, std::uint32_t width,
                                          std::uint32_t height, std::size_t y0_offset, std::size_t u_offset,
                                          std::size_t v_offset);

// 3 or 4 bytes per pixel with R at `r_offset`, G at 1 and B at `b_offset`:
// Y = ((66·R + 129·G + 25·B + 128) >> 8) + 16 per pixel; per 2×2 block the channel means
// (sum >> 2) give U = ((−38·R − 74·G + 112·B + 128) >> 8) + 128 and
// V = ((112·R − 94·G − 18·B + 128) >> 8) + 128. Offsets must lie inside a pixel.
std::vector<std::byte> rgb_family_to_nv12(std::span<const std::byte> bytes, std::uint32_t width,
                                          std::uint32_t height, std::size_t r_offset, std::size_t b_offset,
                                          std::size_t bytes_per_pixel);

// Every byte v of the first W·H becomes the luma (v·219 + 127) ÷ 255 + 16; chroma is neutral
// (128), as is the luma a short input lacks.
std::vector<std::byte> gray8_to_nv12(std::span<const std::byte> bytes, std::uint32_t width, std::uint32_t height);
// The high byte of every little-endian 16-bit sample, then as gray8_to_nv12 (a trailing odd byte
// is ignored).
std::vector<std::byte> gray16le_to_nv12(std::span<const std::byte> bytes, std::uint32_t width, std::uint32_t height);

// The NV12 frame scaled from source_width × source_height to target_width × target_height:
// luma bilinear (16.16), chroma nearest pair (only when all four sizes are at least 2; zero
// otherwise). Never fails: a zero size or an input shorter than the source frame gives the
// zero-filled target frame.
std::vector<std::byte> nv12_scale(std::span<const std::byte> nv12, std::uint32_t source_width,
                                  std::uint32_t source_height, std::uint32_t target_width,
                                  std::uint32_t target_height);

// An owned platform pixel buffer in '420v' (NV12's bytes); released by its destructor.
class PixelBuffer {
 public:
  // A buffer of `width` × `height` holding the first W·H·3/2 bytes of `nv12`, copied row by row
  // at each plane's own bytes per row. Errors: "NV12 frame too short: got {} bytes, expected
  // {}"; "CVPixelBufferCreate failed: OSStatus {}"; "CVPixelBufferLockBaseAddress failed:
  // OSStatus {}". The caller logs them per frame.
  static std::expected<PixelBuffer, core::BoxedError> from_nv12(std::uint32_t width, std::uint32_t height,
                                                                std::span<const std::byte> nv12);

  PixelBuffer(PixelBuffer&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  // The buffer, still owned by this object (valid while it lives).
  platform::CVPixelBufferRef get() const { return buffer_; }

 private:
  explicit PixelBuffer(platform::CVPixelBufferRef buffer) : buffer_(buffer) {}

  platform::CVPixelBufferRef buffer_;
};

// The packed RGB bytes (3 per pixel) of one JPEG image, which must be `width` × `height`.
// Errors (the caller logs them and skips the frame): "[{}] MJPEG decode failed: {}" with the
// track name and the decoder's text; "[{}] MJPEG decode produced no image info";
// "[{}] MJPEG frame decoded as {}x{}, expected {}x{}". The size is read from the image's header
// before anything is decoded, so a frame of another size costs no decode.
std::expected<std::vector<std::byte>, core::BoxedError> decode_to_rgb(std::span<const std::byte> jpeg,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      std::string_view track_name);

}  // namespace velko::hw_pipeline
