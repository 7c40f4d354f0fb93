#include <velko/hw_pipeline/color_convert.hpp>
#include <velko/hw_pipeline/internal/conversion_loops.hpp>

#include <qurel/result/assert.hpp>

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <utility>

namespace velko::hw_pipeline {

namespace detail::color_convert {

using std::uint8_t;

// W·H·3/2 in integer arithmetic, without forming W·H·3.
std::size_t nv12_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = std::size_t{width} * height;
  return pixels + pixels / 2;
}

const uint8_t* bytes_of(std::span<const std::byte> bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }
uint8_t* bytes_of(std::vector<std::byte>& bytes) { return reinterpret_cast<uint8_t*>(bytes.data()); }

// Pixel layouts of the RGB family: constants for the formats the pipeline knows, so that their
// loops are compiled with fixed strides, and the caller's values for any other.
template <std::size_t Bpp, std::size_t R, std::size_t B>
struct FixedRgb {
  static constexpr bool kThreeBytes = Bpp == 3;
  static constexpr std::size_t bpp() { return Bpp; }
  static constexpr std::size_t r() { return R; }
  static constexpr std::size_t b() { return B; }
};
struct AnyRgb {
  std::size_t bpp_, r_, b_;
  std::size_t bpp() const { return bpp_; }
  std::size_t r() const { return r_; }
  std::size_t b() const { return b_; }
};

template <std::size_t Y0, std::size_t U, std::size_t V>
struct FixedPacked {
  static constexpr std::size_t y0() { return Y0; }
  static constexpr std::size_t u() { return U; }
  static constexpr std::size_t v() { return V; }
};
struct AnyPacked {
  std::size_t y0_, u_, v_;
  std::size_t y0() const { return y0_; }
  std::size_t u() const { return u_; }
  std::size_t v() const { return v_; }
};

// Arithmetic right shifts of negative values round toward minus infinity, as the formulas ask.
// The sums fit 16 bits (|sum| < 28,800, luma's below 56,229): saying so lets the loops work on
// twice as many lanes.
inline uint8_t chroma_u(int r, int g, int b) {
  return static_cast<uint8_t>((static_cast<std::int16_t>(-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
inline uint8_t chroma_v(int r, int g, int b) {
  return static_cast<uint8_t>((static_cast<std::int16_t>(112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}
inline uint8_t luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint8_t>((static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// One chroma pair at `out[2k]`, `out[2k + 1]`, dropping the bytes at or past `room` (the bytes
// of the output left from `out`). Only the blocks of an odd last column or row come here.
inline void put_pair(uint8_t* out, std::size_t k, uint8_t u, uint8_t v, std::size_t room) {
  if (2 * k < room) out[2 * k] = u;
  if (2 * k + 1 < room) out[2 * k + 1] = v;
}

template <class L>
void rgb_chroma_block(const uint8_t* top, const uint8_t* bottom, std::size_t c0, std::size_t c1, L l, uint8_t& u,
                      uint8_t& v) {
  const uint8_t* a0 = top + c0 * l.bpp();
  const uint8_t* a1 = top + c1 * l.bpp();
  const uint8_t* b0 = bottom + c0 * l.bpp();
  const uint8_t* b1 = bottom + c1 * l.bpp();
  const int r = (a0[l.r()] + a1[l.r()] + b0[l.r()] + b1[l.r()]) >> 2;
  const int g = (a0[1] + a1[1] + b0[1] + b1[1]) >> 2;
  const int b = (a0[l.b()] + a1[l.b()] + b0[l.b()] + b1[l.b()]) >> 2;
  u = chroma_u(r, g, b);
  v = chroma_v(r, g, b);
}

// The last row of an odd height, paired with itself, `room` bytes of output left from `chroma`;
// once per frame, so plainly written.
template <class L>
void rgb_last_row(const uint8_t* row, uint8_t* luma_row, uint8_t* chroma, std::size_t width, std::size_t room, L l) {
  for (std::size_t x = 0; x < width; ++x) {
    const uint8_t* p = row + x * l.bpp();
    luma_row[x] = luma(p[l.r()], p[1], p[l.b()]);
  }
  for (std::size_t k = 0; k < (width + 1) / 2; ++k) {
    uint8_t u = 0, v = 0;
    rgb_chroma_block(row, row, 2 * k, std::min(2 * k + 1, width - 1), l, u, v);
    put_pair(chroma, k, u, v, room);
  }
}

// The whole blocks of two rows in one pass: the four pixels of a block are loaded once for their
// luma and their chroma.
template <class L>
void rgb_block_row(const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict luma_top,
                   uint8_t* __restrict luma_bottom, uint8_t* __restrict chroma, std::size_t pairs, L l) {
  const std::size_t s = l.bpp();
  for (std::size_t k = 0; k < pairs; ++k) {
    const uint8_t* a = top + 2 * k * s;
    const uint8_t* b = bottom + 2 * k * s;
    const unsigned ar0 = a[l.r()], ag0 = a[1], ab0 = a[l.b()], ar1 = a[s + l.r()], ag1 = a[s + 1], ab1 = a[s + l.b()];
    const unsigned br0 = b[l.r()], bg0 = b[1], bb0 = b[l.b()], br1 = b[s + l.r()], bg1 = b[s + 1], bb1 = b[s + l.b()];
    luma_top[2 * k] = luma(ar0, ag0, ab0);
    luma_top[2 * k + 1] = luma(ar1, ag1, ab1);
    luma_bottom[2 * k] = luma(br0, bg0, bb0);
    luma_bottom[2 * k + 1] = luma(br1, bg1, bb1);
    const int r = static_cast<int>(ar0 + ar1 + br0 + br1) >> 2;
    const int g = static_cast<int>(ag0 + ag1 + bg0 + bg1) >> 2;
    const int bl = static_cast<int>(ab0 + ab1 + bb0 + bb1) >> 2;
    chroma[2 * k] = chroma_u(r, g, bl);
    chroma[2 * k + 1] = chroma_v(r, g, bl);
  }
}

// Three-byte pixels defeat the vectoriser (it assembles their grouped loads a byte at a time):
// they are widened to four bytes a chunk at a time on the stack, with one byte shuffle per four
// pixels where the CPU has one, and take the four-byte loop.
void widen_3_to_4(const uint8_t* __restrict from, uint8_t* __restrict to, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    to[4 * i] = from[3 * i];
    to[4 * i + 1] = from[3 * i + 1];
    to[4 * i + 2] = from[3 * i + 2];
    to[4 * i + 3] = 0;
  }
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] void widen_3_to_4_shuffled(const uint8_t* __restrict from, uint8_t* __restrict to,
                                                    std::size_t pixels) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  std::size_t i = 0;
  // Each load takes 16 bytes for 4 pixels' 12: it stays inside the 3·pixels bytes given.
  for (; 3 * i + 16 <= 3 * pixels; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 4 * i), _mm_shuffle_epi8(v, spread));
  }
  widen_3_to_4(from + 3 * i, to + 4 * i, pixels - i);
}
#endif

template <bool Shuffle, class L>
void rgb_block_row_widened(const uint8_t* top, const uint8_t* bottom, uint8_t* luma_top, uint8_t* luma_bottom,
                           uint8_t* chroma, std::size_t pairs, L) {
  constexpr std::size_t kPairs = 128;
  alignas(64) uint8_t a[kPairs * 2 * 4];
  alignas(64) uint8_t b[kPairs * 2 * 4];
  for (std::size_t first = 0; first < pairs; first += kPairs) {
    const std::size_t n = std::min(kPairs, pairs - first);
#if defined(__x86_64__)
    if constexpr (Shuffle) {
      widen_3_to_4_shuffled(top + 6 * first, a, 2 * n);
      widen_3_to_4_shuffled(bottom + 6 * first, b, 2 * n);
    } else
#endif
    {
      widen_3_to_4(top + 6 * first, a, 2 * n);
      widen_3_to_4(bottom + 6 * first, b, 2 * n);
    }
    rgb_block_row(a, b, luma_top + 2 * first, luma_bottom + 2 * first, chroma + 2 * first, n,
                  FixedRgb<4, L::r(), L::b()>{});
  }
}

template <bool Shuffle, class L>
void rgb_to_nv12(const uint8_t* in, uint8_t* out, std::size_t width, std::size_t height, L l) {
  const std::size_t stride = width * l.bpp();
  const std::size_t luma_size = width * height;
  const std::size_t total = luma_size + luma_size / 2;
  const std::size_t pairs = width / 2;
  for (std::size_t j = 0; j < (height + 1) / 2; ++j) {
    const uint8_t* top = in + 2 * j * stride;
    uint8_t* luma_top = out + 2 * j * width;
    const std::size_t at = luma_size + j * width;
    if (2 * j + 1 == height) {
      rgb_last_row(top, luma_top, out + at, width, total - at, l);
      continue;
    }
    // Below the last row a chroma row has room for `width` bytes, so only the V byte of an odd
    // width's lone column, on the last chroma row, can fall past the end.
    const uint8_t* bottom = top + stride;
    if constexpr (requires { requires L::kThreeBytes; }) {
      rgb_block_row_widened<Shuffle>(top, bottom, luma_top, luma_top + width, out + at, pairs, l);
    } else {
      rgb_block_row(top, bottom, luma_top, luma_top + width, out + at, pairs, l);
    }
    if (width % 2 != 0) {
      const std::size_t x = width - 1;  // its block's right column clamped to it
      const uint8_t* p = top + x * l.bpp();
      const uint8_t* q = bottom + x * l.bpp();
      luma_top[x] = luma(p[l.r()], p[1], p[l.b()]);
      luma_top[width + x] = luma(q[l.r()], q[1], q[l.b()]);
      uint8_t u = 0, v = 0;
      rgb_chroma_block(top, bottom, x, x, l, u, v);
      put_pair(out + at, pairs, u, v, total - at);
    }
  }
}

template <class L>
void packed_to_nv12(const uint8_t* in, uint8_t* out, std::size_t width, std::size_t height, L l) {
  const std::size_t stride = 2 * width;
  const std::size_t luma_size = width * height;
  const std::size_t total = luma_size + luma_size / 2;
  const std::size_t whole = width / 2;
  for (std::size_t y = 0; y < height; ++y) {
    const uint8_t* __restrict row = in + y * stride;
    uint8_t* __restrict luma = out + y * width;
    for (std::size_t k = 0; k < whole; ++k) {
      luma[2 * k] = row[4 * k + l.y0()];
      luma[2 * k + 1] = row[4 * k + l.y0() + 2];
    }
    // An odd width leaves a lone pixel: its luma is the pair's first, the pair's other bytes
    // are not in the row.
    if (width % 2 != 0) luma[width - 1] = row[4 * whole + l.y0()];
    if (y % 2 != 0) continue;

    const std::size_t at = luma_size + (y / 2) * width;
    uint8_t* __restrict chroma = out + at;
    const std::size_t room = total - at;
    const std::size_t pairs = std::min(whole, room / 2);
    for (std::size_t k = 0; k < pairs; ++k) {
      chroma[2 * k] = row[4 * k + l.u()];
      chroma[2 * k + 1] = row[4 * k + l.v()];
    }
    // The pairs an odd last row has no room for, and a lone pixel's, which takes the chroma of
    // the last whole pair (neutral when there is none).
    for (std::size_t k = pairs; k < (width + 1) / 2; ++k) {
      const std::size_t from = std::min(k, whole == 0 ? 0 : whole - 1);
      const bool no_whole_pair = whole == 0;
      put_pair(chroma, k, no_whole_pair ? 128 : row[4 * from + l.u()], no_whole_pair ? 128 : row[4 * from + l.v()],
               room);
    }
  }
}

// The pixel loops compiled twice, for the x86-64 baseline and for AVX2 (twice the lanes) where
// the CPU has it: flatten inlines every helper into each copy, so that each copy is compiled for
// its own instruction set. The loops are told which copy runs (std::true_type for AVX2).
std::atomic<bool> baseline_only{false};

#if defined(__x86_64__)
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && !baseline_only.load(std::memory_order_relaxed);
}
template <class F>
[[gnu::target("avx2"), gnu::flatten]] void with_avx2(const F& loops) {
  loops(std::true_type{});
}
#endif
template <class F>
[[gnu::flatten]] void with_baseline(const F& loops) {
  loops(std::false_type{});
}
template <class F>
void run_fastest(const F& loops) {
#if defined(__x86_64__)
  if (has_avx2()) return with_avx2(loops);
#endif
  with_baseline(loops);
}

// (v·219 + 127) ÷ 255 + 16 for v = in[i·Step + Offset], then neutral chroma up to the frame's end.
template <std::size_t Step, std::size_t Offset>
void gray_to_nv12(const uint8_t* __restrict in, std::size_t samples, uint8_t* __restrict out, std::size_t total) {
  for (std::size_t i = 0; i < samples; ++i) {
    const unsigned v = in[i * Step + Offset];
    out[i] = static_cast<uint8_t>((v * 219 + 127) / 255 + 16);
  }
  std::memset(out + samples, 128, total - samples);
}

struct TjDestroy {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// One decompressor per thread, kept for its next frame.
tjhandle decompressor() {
  thread_local std::unique_ptr<void, TjDestroy> handle(tjInitDecompress());
  return handle.get();
}

}  // namespace detail::color_convert

void internal::use_baseline_loops(bool baseline) {
  detail::color_convert::baseline_only.store(baseline, std::memory_order_relaxed);
}

using namespace detail::color_convert;

std::vector<std::byte> rgb_family_to_nv12(std::span<const std::byte> bytes, std::uint32_t width,
                                          std::uint32_t height, std::size_t r_offset, std::size_t b_offset,
                                          std::size_t bytes_per_pixel) {
  QUREL_ASSERT(bytes_per_pixel >= 3 && r_offset < bytes_per_pixel && b_offset < bytes_per_pixel,
               "an RGB-family pixel holds R, G and B");
  std::vector<std::byte> out(nv12_size(width, height));
  if (width == 0 || height == 0 || bytes.size() / bytes_per_pixel < std::size_t{width} * height) return out;
  const uint8_t* in = bytes_of(bytes);
  uint8_t* dst = bytes_of(out);
  using Rgba = FixedRgb<4, 0, 2>;
  using Bgra = FixedRgb<4, 2, 0>;
  using Rgb = FixedRgb<3, 0, 2>;
  using Bgr = FixedRgb<3, 2, 0>;
  const auto layout = std::tuple{bytes_per_pixel, r_offset, b_offset};
  if (layout == std::tuple{4u, 0u, 2u}) {
    run_fastest([&](auto avx2) { rgb_to_nv12<avx2()>(in, dst, width, height, Rgba{}); });
  } else if (layout == std::tuple{4u, 2u, 0u}) {
    run_fastest([&](auto avx2) { rgb_to_nv12<avx2()>(in, dst, width, height, Bgra{}); });
  } else if (layout == std::tuple{3u, 0u, 2u}) {
    run_fastest([&](auto avx2) { rgb_to_nv12<avx2()>(in, dst, width, height, Rgb{}); });
  } else if (layout == std::tuple{3u, 2u, 0u}) {
    run_fastest([&](auto avx2) { rgb_to_nv12<avx2()>(in, dst, width, height, Bgr{}); });
  } else {
    rgb_to_nv12<false>(in, dst, width, height, AnyRgb{bytes_per_pixel, r_offset, b_offset});
  }
  return out;
}

std::vector<std::byte> packed_yuv_to_nv12(std::span<const std::byte> bytes, std::uint32_t width,
                                          std::uint32_t height, std::size_t y0_offset, std::size_t u_offset,
                                          std::size_t v_offset) {
  QUREL_ASSERT(y0_offset + 2 < 4 && u_offset < 4 && v_offset < 4, "a packed 4:2:2 pair holds its bytes in four");
  std::vector<std::byte> out(nv12_size(width, height));
  if (width == 0 || height == 0 || bytes.size() / 2 < std::size_t{width} * height) return out;
  const uint8_t* in = bytes_of(bytes);
  const auto layout = std::tuple{y0_offset, u_offset, v_offset};
  if (layout == std::tuple{0u, 1u, 3u}) {
    packed_to_nv12(in, bytes_of(out), width, height, FixedPacked<0, 1, 3>{});
  } else if (layout == std::tuple{1u, 0u, 2u}) {
    packed_to_nv12(in, bytes_of(out), width, height, FixedPacked<1, 0, 2>{});
  } else {
    packed_to_nv12(in, bytes_of(out), width, height, AnyPacked{y0_offset, u_offset, v_offset});
  }
  return out;
}

std::vector<std::byte> gray8_to_nv12(std::span<const std::byte> bytes, std::uint32_t width, std::uint32_t height) {
  std::vector<std::byte> out(nv12_size(width, height));
  const std::size_t samples = std::min(bytes.size(), std::size_t{width} * height);
  run_fastest([&](auto) { gray_to_nv12<1, 0>(bytes_of(bytes), samples, bytes_of(out), out.size()); });
  return out;
}

std::vector<std::byte> gray16le_to_nv12(std::span<const std::byte> bytes, std::uint32_t width, std::uint32_t height) {
  std::vector<std::byte> out(nv12_size(width, height));
  const std::size_t samples = std::min(bytes.size() / 2, std::size_t{width} * height);
  run_fastest([&](auto) { gray_to_nv12<2, 1>(bytes_of(bytes), samples, bytes_of(out), out.size()); });
  return out;
}

std::vector<std::byte> convert_to_nv12(std::span<const std::byte> bytes, std::uint32_t width, std::uint32_t height,
                                       media_types::FrameFormat format) {
  using media_types::FrameFormat;
  const std::size_t total = nv12_size(width, height);
  const std::size_t luma_size = std::size_t{width} * height;
  switch (format) {
    case FrameFormat::NV12:
      return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), total))};
    case FrameFormat::NV21: {
      std::vector<std::byte> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), total)));
      for (std::size_t i = luma_size; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
      return out;
    }
    case FrameFormat::I420: {
      std::vector<std::byte> out(total);
      const std::size_t quarter = std::size_t{width / 2} * (height / 2);
      if (bytes.size() < luma_size + 2 * quarter) return out;
      std::memcpy(out.data(), bytes.data(), luma_size);
      const std::byte* u = bytes.data() + luma_size;
      const std::byte* v = u + quarter;
      std::byte* uv = out.data() + luma_size;
      for (std::size_t i = 0; i < quarter; ++i) {
        uv[2 * i] = u[i];
        uv[2 * i + 1] = v[i];
      }
      return out;
    }
    case FrameFormat::YUY2: return packed_yuv_to_nv12(bytes, width, height, 0, 1, 3);
    case FrameFormat::UYVY: return packed_yuv_to_nv12(bytes, width, height, 1, 0, 2);
    case FrameFormat::RGBA:
    case FrameFormat::RGBx: return rgb_family_to_nv12(bytes, width, height, 0, 2, 4);
    case FrameFormat::BGRA:
    case FrameFormat::BGRx: return rgb_family_to_nv12(bytes, width, height, 2, 0, 4);
    case FrameFormat::RGB: return rgb_family_to_nv12(bytes, width, height, 0, 2, 3);
    case FrameFormat::BGR: return rgb_family_to_nv12(bytes, width, height, 2, 0, 3);
    case FrameFormat::GRAY8: return gray8_to_nv12(bytes, width, height);
    case FrameFormat::GRAY16LE: return gray16le_to_nv12(bytes, width, height);
    case FrameFormat::MJPEG: QUREL_ASSERT(false, "MJPEG must be decoded before NV12 conversion"); break;
    case FrameFormat::H264:
    case FrameFormat::H265: QUREL_ASSERT(false, "encoded access units must be decoded before NV12 conversion"); break;
  }
  QUREL_ASSERT(false, "every frame format has a conversion");
  return {};
}

std::vector<std::byte> nv12_scale(std::span<const std::byte> nv12, std::uint32_t source_width,
                                  std::uint32_t source_height, std::uint32_t target_width,
                                  std::uint32_t target_height) {
  std::vector<std::byte> out(nv12_size(target_width, target_height));
  if (source_width == 0 || source_height == 0 || target_width == 0 || target_height == 0 ||
      nv12.size() < nv12_size(source_width, source_height)) {
    return out;
  }
  const uint8_t* in = bytes_of(nv12);
  uint8_t* dst = bytes_of(out);
  const std::uint64_t ws = source_width, hs = source_height, wt = target_width, ht = target_height;

  // Luma, bilinear in 16.16: the weights of the right and lower neighbours are the fractions.
  const std::uint64_t step_x = (ws << 16) / wt;
  const std::uint64_t step_y = (hs << 16) / ht;
  for (std::uint64_t r = 0; r < ht; ++r) {
    const std::uint64_t sy = step_y * r;
    const std::uint64_t y0 = sy >> 16;
    const std::uint64_t y1 = std::min(y0 + 1, hs - 1);
    const std::uint64_t wy = sy & 0xFFFF;
    const uint8_t* __restrict row0 = in + y0 * ws;
    const uint8_t* __restrict row1 = in + y1 * ws;
    uint8_t* __restrict line = dst + r * wt;
    for (std::uint64_t c = 0; c < wt; ++c) {
      const std::uint64_t sx = step_x * c;
      const std::uint64_t x0 = sx >> 16;
      const std::uint64_t x1 = std::min(x0 + 1, ws - 1);
      const std::uint64_t wx = sx & 0xFFFF;
      const std::uint64_t top = (65536 - wx) * row0[x0] + wx * row0[x1];
      const std::uint64_t bottom = (65536 - wx) * row1[x0] + wx * row1[x1];
      line[c] = static_cast<uint8_t>(((65536 - wy) * top + wy * bottom) >> 32);
    }
  }

  // Chroma, nearest pair.
  if (ws < 2 || hs < 2 || wt < 2 || ht < 2) return out;
  const std::uint64_t pairs_s = ws / 2, rows_s = hs / 2, pairs_t = wt / 2, rows_t = ht / 2;
  const std::uint64_t cstep_x = (pairs_s << 16) / pairs_t;
  const std::uint64_t cstep_y = (rows_s << 16) / rows_t;
  const uint8_t* chroma_in = in + ws * hs;
  uint8_t* chroma_out = dst + wt * ht;
  for (std::uint64_t r = 0; r < rows_t; ++r) {
    const uint8_t* __restrict from = chroma_in + std::min(rows_s - 1, (cstep_y * r) >> 16) * ws;
    uint8_t* __restrict to = chroma_out + r * wt;
    for (std::uint64_t c = 0; c < pairs_t; ++c) {
      const std::uint64_t sc = std::min(pairs_s - 1, (cstep_x * c) >> 16);
      to[2 * c] = from[2 * sc];
      to[2 * c + 1] = from[2 * sc + 1];
    }
  }
  return out;
}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  if (this != &other) {
    if (buffer_ != nullptr) platform::CFRelease(buffer_);
    buffer_ = std::exchange(other.buffer_, nullptr);
  }
  return *this;
}

PixelBuffer::~PixelBuffer() {
  if (buffer_ != nullptr) platform::CFRelease(buffer_);
}

std::expected<PixelBuffer, core::BoxedError> PixelBuffer::from_nv12(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::byte> nv12) {
  using namespace platform;
  const std::size_t expected = nv12_size(width, height);
  if (nv12.size() < expected) {
    return std::unexpected(core::BoxedError(fmt::format("NV12 frame too short: got {} bytes, expected {}", nv12.size(), expected)));
  }
  CVPixelBufferRef raw = nullptr;
  const CVReturn created = CVPixelBufferCreate(kCFAllocatorDefault, width, height,
                                               kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &raw);
  if (created != kCVReturnSuccess || raw == nullptr) {
    return std::unexpected(core::BoxedError(fmt::format("CVPixelBufferCreate failed: OSStatus {}", created)));
  }
  PixelBuffer buffer(raw);  // released on every path below
  if (const CVReturn locked = CVPixelBufferLockBaseAddress(raw, 0); locked != kCVReturnSuccess) {
    return std::unexpected(core::BoxedError(fmt::format("CVPixelBufferLockBaseAddress failed: OSStatus {}", locked)));
  }
  const std::size_t rows[2] = {height, height / 2};
  const std::byte* from = nv12.data();
  for (std::size_t plane = 0; plane < 2; ++plane) {
    auto* to = static_cast<std::byte*>(CVPixelBufferGetBaseAddressOfPlane(raw, plane));
    const std::size_t bytes_per_row = CVPixelBufferGetBytesPerRowOfPlane(raw, plane);
    for (std::size_t row = 0; row < rows[plane]; ++row) {
      std::memcpy(to + row * bytes_per_row, from, width);
      from += width;
    }
  }
  CVPixelBufferUnlockBaseAddress(raw, 0);
  return buffer;
}

std::expected<std::vector<std::byte>, core::BoxedError> decode_to_rgb(std::span<const std::byte> jpeg,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      std::string_view track_name) {
  tjhandle handle = decompressor();
  const auto failed = [&] {
    return std::unexpected(core::BoxedError(fmt::format("[{}] MJPEG decode failed: {}", track_name, tjGetErrorStr2(handle))));
  };
  if (handle == nullptr) return failed();
  // turbojpeg's size arguments are C longs and ints; a frame beyond them is no JPEG of ours.
  if (jpeg.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return failed();
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int decoded_width = 0, decoded_height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, data, size, &decoded_width, &decoded_height, &subsampling, &colorspace) != 0) {
    return failed();
  }
  if (decoded_width <= 0 || decoded_height <= 0) {
    return std::unexpected(core::BoxedError(fmt::format("[{}] MJPEG decode produced no image info", track_name)));
  }
  if (static_cast<std::uint32_t>(decoded_width) != width || static_cast<std::uint32_t>(decoded_height) != height) {
    return std::unexpected(core::BoxedError(fmt::format("[{}] MJPEG frame decoded as {}x{}, expected {}x{}", track_name,
                                                        decoded_width, decoded_height, width, height)));
  }
  std::vector<std::byte> rgb(std::size_t{width} * height * 3);
  // A warning (a camera's stray bytes, a cut-short scan) still gives a whole image; only an
  // error loses the frame.
  if (tjDecompress2(handle, data, size, reinterpret_cast<unsigned char*>(rgb.data()), decoded_width, 0, decoded_height,
                    TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(handle) != TJERR_WARNING) {
    return failed();
  }
  return rgb;
}

}  // namespace velko::hw_pipeline
