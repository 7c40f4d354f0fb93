// The native pipeline's pixel conversions at 1080p (1920x1080), each against allocating the
// output and copying its bytes (the least a conversion into a fresh frame can cost: Cost, how
// many copies a conversion pays) and, where libyuv is installed, against libyuv's own routine
// for the same job, allocating its output too (Cost: goal at most 3x for the RGB family, the
// packed 4:2:2 formats, I420 and NV21; the others are reported). libyuv's nearest routines:
// ABGR/ARGB ToNV12 for RGBA/BGRA (libyuv names words, little-endian), RAW/RGB24 ToI420 for
// RGB/BGR (it has no NV12 form of those), I400ToNV21 for GRAY8 (a plain copy of the luma,
// no range scaling), NV12Scale with bilinear filtering for the scaler (ours is bilinear on luma,
// nearest on chroma). Inputs are seeded noise.
#include <velko/hw_pipeline/color_convert.hpp>

#include "support/ratio.hpp"

#ifdef VELKO_BENCH_LIBYUV
#include <libyuv.h>
#endif

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using velko::hw_pipeline::convert_to_nv12;
using velko::hw_pipeline::nv12_scale;
using velko::hw_pipeline::PixelBuffer;
using velko::media_types::FrameFormat;
using Bytes = std::vector<std::byte>;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::uint32_t kScaledWidth = 1280, kScaledHeight = 720;
constexpr std::size_t nv12_size(std::size_t w, std::size_t h) { return w * h * 3 / 2; }

Bytes noise(std::size_t n) {
  std::mt19937 rng(7);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

std::size_t frame_size(FrameFormat format) { return format.tight_layout(kWidth, kHeight).value()->total_size; }

void ours(benchmark::State& state, FrameFormat format) {
  const Bytes in = noise(frame_size(format));
  for (auto _ : state) {
    Bytes out = convert_to_nv12(in, kWidth, kHeight, format);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void scale_ours(benchmark::State& state) {
  const Bytes in = noise(nv12_size(kWidth, kHeight));
  for (auto _ : state) {
    Bytes out = nv12_scale(in, kWidth, kHeight, kScaledWidth, kScaledHeight);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void wrap_ours(benchmark::State& state) {
  const Bytes in = noise(nv12_size(kWidth, kHeight));
  for (auto _ : state) {
    auto buffer = PixelBuffer::from_nv12(kWidth, kHeight, in);
    if (!buffer) {
      state.SkipWithError(buffer.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(buffer->get());
  }
}

// The anchor: a fresh output of `size` bytes filled by one copy.
void copy(benchmark::State& state, std::size_t size) {
  const Bytes in = noise(size);
  for (auto _ : state) {
    Bytes out(in.size());
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

#ifdef VELKO_BENCH_LIBYUV
using Routine = std::function<void(const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv)>;

// libyuv's routine from a `format` frame into a fresh NV12-sized output (Y plane, then a
// chroma area of W·H/2 bytes, interleaved or planar as the routine writes it).
void libyuv_side(benchmark::State& state, FrameFormat format, const Routine& routine) {
  const Bytes in = noise(frame_size(format));
  for (auto _ : state) {
    Bytes out(nv12_size(kWidth, kHeight));
    auto* y = reinterpret_cast<std::uint8_t*>(out.data());
    routine(reinterpret_cast<const std::uint8_t*>(in.data()), y, y + std::size_t{kWidth} * kHeight);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

constexpr int W = kWidth, H = kHeight;
constexpr std::size_t kLuma = std::size_t{kWidth} * kHeight;

// The routine for each format, or none.
Routine libyuv_routine(FrameFormat format) {
  using namespace libyuv;
  switch (format) {
    case FrameFormat::NV12:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) {
        NV12Copy(in, W, in + kLuma, W, y, W, uv, W, W, H);
      };
    case FrameFormat::NV21:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) {
        NV21ToNV12(in, W, in + kLuma, W, y, W, uv, W, W, H);
      };
    case FrameFormat::I420:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) {
        I420ToNV12(in, W, in + kLuma, W / 2, in + kLuma + kLuma / 4, W / 2, y, W, uv, W, W, H);
      };
    case FrameFormat::YUY2:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) { YUY2ToNV12(in, 2 * W, y, W, uv, W, W, H); };
    case FrameFormat::UYVY:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) { UYVYToNV12(in, 2 * W, y, W, uv, W, W, H); };
    case FrameFormat::RGBA:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) { ABGRToNV12(in, 4 * W, y, W, uv, W, W, H); };
    case FrameFormat::BGRA:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) { ARGBToNV12(in, 4 * W, y, W, uv, W, W, H); };
    case FrameFormat::RGB:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) {
        RAWToI420(in, 3 * W, y, W, uv, W / 2, uv + kLuma / 4, W / 2, W, H);
      };
    case FrameFormat::BGR:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) {
        RGB24ToI420(in, 3 * W, y, W, uv, W / 2, uv + kLuma / 4, W / 2, W, H);
      };
    case FrameFormat::GRAY8:
      return [](const std::uint8_t* in, std::uint8_t* y, std::uint8_t* uv) { I400ToNV21(in, W, y, W, uv, W, W, H); };
    default: return {};
  }
}

void scale_libyuv(benchmark::State& state) {
  const Bytes in = noise(nv12_size(kWidth, kHeight));
  const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
  for (auto _ : state) {
    Bytes out(nv12_size(kScaledWidth, kScaledHeight));
    auto* y = reinterpret_cast<std::uint8_t*>(out.data());
    libyuv::NV12Scale(src, W, src + kLuma, W, W, H, y, kScaledWidth, y + std::size_t{kScaledWidth} * kScaledHeight,
                      kScaledWidth, kScaledWidth, kScaledHeight, libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
#endif

const bool registered = [] {
  using qurel::bench::add;
  using qurel::bench::compare;
  using qurel::bench::Compare;
  add("copy/NV12 1080p", [](benchmark::State& s) { copy(s, nv12_size(kWidth, kHeight)); });
  add("copy/NV12 720p", [](benchmark::State& s) { copy(s, nv12_size(kScaledWidth, kScaledHeight)); });
  for (FrameFormat format : {FrameFormat::NV12, FrameFormat::NV21, FrameFormat::I420, FrameFormat::YUY2,
                             FrameFormat::UYVY, FrameFormat::RGBA, FrameFormat::BGRA, FrameFormat::RGBx,
                             FrameFormat::RGB, FrameFormat::BGR, FrameFormat::GRAY8, FrameFormat::GRAY16LE}) {
    const std::string name(format.canonical_name());
    add("convert/" + name, [format](benchmark::State& s) { ours(s, format); });
    compare(name + " -> NV12 / copy", "convert/" + name, "copy/NV12 1080p", Compare::Cost);
#ifdef VELKO_BENCH_LIBYUV
    if (Routine routine = libyuv_routine(format)) {
      add("libyuv/" + name, [format, routine](benchmark::State& s) { libyuv_side(s, format, routine); });
      compare(name + " -> NV12 / libyuv", "convert/" + name, "libyuv/" + name, Compare::Cost);
    }
#endif
  }
  add("scale/NV12 1080p->720p", scale_ours);
  compare("scale 1080p->720p / copy of 720p", "scale/NV12 1080p->720p", "copy/NV12 720p", Compare::Cost);
#ifdef VELKO_BENCH_LIBYUV
  add("libyuv/NV12Scale 1080p->720p bilinear", scale_libyuv);
  compare("scale 1080p->720p / libyuv", "scale/NV12 1080p->720p", "libyuv/NV12Scale 1080p->720p bilinear",
          Compare::Cost);
#endif
  add("wrap/from_nv12 1080p", wrap_ours);
  compare("from_nv12 1080p / copy", "wrap/from_nv12 1080p", "copy/NV12 1080p", Compare::Cost);
  return true;
}();

}  // namespace
