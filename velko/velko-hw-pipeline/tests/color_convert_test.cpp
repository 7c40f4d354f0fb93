#include <velko/hw_pipeline/color_convert.hpp>
#include <velko/hw_pipeline/internal/conversion_loops.hpp>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace color_convert_test {
namespace {

using namespace velko::hw_pipeline;
using velko::media_types::FrameFormat;
using Bytes = std::vector<std::byte>;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

int at(const Bytes& b, std::size_t i) { return std::to_integer<int>(b.at(i)); }

// `pixel` repeated over a width × height frame.
Bytes solid(std::initializer_list<int> pixel, std::size_t pixels) {
  Bytes one = bytes(pixel), out;
  for (std::size_t i = 0; i < pixels; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

// The RGB-family conversion written straight from its formulas, one output byte at a time:
// the oracle of the optimised loops. Samples past the last row or column are those of the last
// row or column; chroma bytes past the end of the frame are dropped.
Bytes rgb_reference(const Bytes& in, std::size_t w, std::size_t h, std::size_t r_at, std::size_t b_at,
                    std::size_t bpp) {
  const std::size_t total = w * h + w * h / 2;
  Bytes out(total);
  auto sample = [&](std::size_t y, std::size_t x, std::size_t c) {
    return at(in, (std::min(y, h - 1) * w + std::min(x, w - 1)) * bpp + c);
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const int r = sample(y, x, r_at), g = sample(y, x, 1), b = sample(y, x, b_at);
      out[y * w + x] = static_cast<std::byte>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  for (std::size_t j = 0; j < (h + 1) / 2; ++j) {
    for (std::size_t k = 0; k < (w + 1) / 2; ++k) {
      int mean[3];
      const std::size_t channels[3] = {r_at, 1, b_at};
      for (int c = 0; c < 3; ++c) {
        mean[c] = (sample(2 * j, 2 * k, channels[c]) + sample(2 * j, 2 * k + 1, channels[c]) +
                   sample(2 * j + 1, 2 * k, channels[c]) + sample(2 * j + 1, 2 * k + 1, channels[c])) >>
                  2;
      }
      const int u = ((-38 * mean[0] - 74 * mean[1] + 112 * mean[2] + 128) >> 8) + 128;
      const int v = ((112 * mean[0] - 94 * mean[1] - 18 * mean[2] + 128) >> 8) + 128;
      const std::size_t i = w * h + j * w + 2 * k;
      if (i < total) out[i] = static_cast<std::byte>(u);
      if (i + 1 < total) out[i + 1] = static_cast<std::byte>(v);
    }
  }
  return out;
}

TEST(ConvertToNv12, RgbFamilyGoldenColoursInEveryLayout) {
  struct Colour {
    const char* name;
    int r, g, b;
    int y, u, v;
  };
  const Colour colours[] = {
      {.name = "white", .r = 255, .g = 255, .b = 255, .y = 235, .u = 128, .v = 128},
      {.name = "black", .r = 0, .g = 0, .b = 0, .y = 16, .u = 128, .v = 128},
      {.name = "red", .r = 255, .g = 0, .b = 0, .y = 82, .u = 90, .v = 240},
      {.name = "blue", .r = 0, .g = 0, .b = 255, .y = 41, .u = 240, .v = 110},
  };
  for (const auto& c : colours) {
    struct Layout {
      FrameFormat format;
      std::initializer_list<int> pixel;
    };
    const Layout layouts[] = {
        {FrameFormat::RGB, {c.r, c.g, c.b}},        {FrameFormat::BGR, {c.b, c.g, c.r}},
        {FrameFormat::RGBA, {c.r, c.g, c.b, 7}},    {FrameFormat::RGBx, {c.r, c.g, c.b, 7}},
        {FrameFormat::BGRA, {c.b, c.g, c.r, 7}},    {FrameFormat::BGRx, {c.b, c.g, c.r, 7}},
    };
    for (const auto& l : layouts) {
      SCOPED_TRACE(testing::Message() << c.name << " " << fmt::format("{}", l.format));
      const Bytes nv12 = convert_to_nv12(solid(l.pixel, 4 * 2), 4, 2, l.format);
      ASSERT_EQ(nv12.size(), 12u);
      for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(at(nv12, i), c.y) << i;
      for (std::size_t i = 8; i < 12; i += 2) {
        EXPECT_EQ(at(nv12, i), c.u) << i;
        EXPECT_EQ(at(nv12, i + 1), c.v) << i;
      }
    }
  }
}

TEST(ConvertToNv12, RgbFamilyMatchesItsFormulasOnNoiseAtEveryShapeUnderTheSanitizers) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t r, b, bpp;
  };
  const Case cases[] = {
      {.name = "RGBA 64x32", .w = 64, .h = 32, .r = 0, .b = 2, .bpp = 4},
      {.name = "BGRA 98x6", .w = 98, .h = 6, .r = 2, .b = 0, .bpp = 4},
      {.name = "RGB 130x10", .w = 130, .h = 10, .r = 0, .b = 2, .bpp = 3},
      {.name = "BGR 34x4", .w = 34, .h = 4, .r = 2, .b = 0, .bpp = 3},
      // Odd sizes, which these formats accept: the last row and column clamp their samples.
      {.name = "RGB 641x481", .w = 641, .h = 481, .r = 0, .b = 2, .bpp = 3},
      {.name = "BGRA 1x1", .w = 1, .h = 1, .r = 2, .b = 0, .bpp = 4},
      {.name = "RGBA 3x1", .w = 3, .h = 1, .r = 0, .b = 2, .bpp = 4},
      {.name = "BGR 1x5", .w = 1, .h = 5, .r = 2, .b = 0, .bpp = 3},
      {.name = "RGBA 6x3", .w = 6, .h = 3, .r = 0, .b = 2, .bpp = 4},
      {.name = "RGBA 7x4", .w = 7, .h = 4, .r = 0, .b = 2, .bpp = 4},
      {.name = "BGR 33x2", .w = 33, .h = 2, .r = 2, .b = 0, .bpp = 3},
      // A layout of the caller's own (R at 3, B at 2 of 4 bytes).
      {.name = "xBGR-like 18x7", .w = 18, .h = 7, .r = 3, .b = 2, .bpp = 4},
  };
  // Both compiled copies of the loops (the AVX2 one, where the CPU has it, and the baseline).
  for (bool baseline : {false, true}) {
    velko::hw_pipeline::internal::use_baseline_loops(baseline);
    unsigned seed = 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (baseline ? " baseline" : ""));
      // Exactly the frame's bytes, so that the sanitizers catch a read past it.
      const Bytes in = random_bytes(std::size_t{c.w} * c.h * c.bpp, seed++);
      EXPECT_EQ(rgb_family_to_nv12(in, c.w, c.h, c.r, c.b, c.bpp), rgb_reference(in, c.w, c.h, c.r, c.b, c.bpp));
    }
  }
  velko::hw_pipeline::internal::use_baseline_loops(false);
}

TEST(ConvertToNv12, GreyReductionsOfEveryValueInBothCopiesOfTheLoops) {
  Bytes every(256 * 2);
  for (int v = 0; v < 256; ++v) every[2 * v + 1] = static_cast<std::byte>(v);  // high bytes
  for (bool baseline : {false, true}) {
    velko::hw_pipeline::internal::use_baseline_loops(baseline);
    const Bytes nv12 = convert_to_nv12(every, 16, 16, FrameFormat::GRAY16LE);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(at(nv12, v), (v * 219 + 127) / 255 + 16) << v << " " << baseline;
  }
  velko::hw_pipeline::internal::use_baseline_loops(false);
}

TEST(ConvertToNv12, GreyReductions) {
  const Bytes grey = convert_to_nv12(Bytes(4, std::byte{128}), 2, 2, FrameFormat::GRAY8);
  EXPECT_EQ(grey, bytes({126, 126, 126, 126, 128, 128}));
  EXPECT_EQ(convert_to_nv12(bytes({0, 255, 1, 254}), 2, 2, FrameFormat::GRAY8), bytes({16, 235, 17, 234, 128, 128}));
  // 0x1234 and 0x00FF little-endian: the high bytes 0x12 (18 → 31) and 0.
  EXPECT_EQ(convert_to_nv12(bytes({0x34, 0x12, 0xFF, 0x00}), 2, 1, FrameFormat::GRAY16LE), bytes({31, 16, 128}));
  // A trailing odd byte is ignored; the luma a short input lacks is neutral.
  EXPECT_EQ(convert_to_nv12(bytes({0x34, 0x12, 0xFF}), 2, 1, FrameFormat::GRAY16LE), bytes({31, 128, 128}));
  EXPECT_EQ(convert_to_nv12(bytes({0, 255, 0}), 1, 1, FrameFormat::GRAY8), bytes({16}));  // 1x1: no chroma
  const Bytes odd = convert_to_nv12(Bytes(641 * 481, std::byte{255}), 641, 481, FrameFormat::GRAY8);
  ASSERT_EQ(odd.size(), 641u * 481 + 641 * 481 / 2);
  EXPECT_EQ(at(odd, 641 * 481 - 1), 235);
  EXPECT_EQ(at(odd, odd.size() - 1), 128);
}

TEST(ConvertToNv12, PackedYuvKeepsTheEvenRowsChroma) {
  // U0 Y0 V0 Y1 / U1 Y2 V1 Y3 → Y0 Y1 Y2 Y3 U0 V0.
  EXPECT_EQ(convert_to_nv12(bytes({10, 1, 20, 2, 11, 3, 21, 4}), 2, 2, FrameFormat::UYVY), bytes({1, 2, 3, 4, 10, 20}));
  // Y0 U0 Y1 V0 / Y2 U1 Y3 V1.
  EXPECT_EQ(convert_to_nv12(bytes({1, 10, 2, 20, 3, 11, 4, 21}), 2, 2, FrameFormat::YUY2), bytes({1, 2, 3, 4, 10, 20}));
  // Two pairs a row, and an odd height (which YUY2 accepts): the last row's chroma is written
  // as far as the frame reaches, nothing past it.
  const Bytes in = bytes({1, 10, 2, 20, 3, 11, 4, 21,  //
                          5, 12, 6, 22, 7, 13, 8, 23,  //
                          9, 14, 10, 24, 11, 15, 12, 25});
  EXPECT_EQ(convert_to_nv12(in, 4, 3, FrameFormat::YUY2),
            bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 10, 20, 11, 21, 14, 24}));
  // YUY2 640x481 and an odd width under the sanitizers: no access past either buffer.
  EXPECT_EQ(convert_to_nv12(random_bytes(2 * 640 * 481, 3), 640, 481, FrameFormat::YUY2).size(), 640u * 481 * 3 / 2);
  const Bytes lone = packed_yuv_to_nv12(bytes({1, 10, 2, 20, 3, 11}), 3, 1, 0, 1, 3);
  EXPECT_EQ(lone, bytes({1, 2, 3, 10}));  // the lone third pixel's luma; one chroma byte fits
}

TEST(ConvertToNv12, PlanarAndSemiPlanar420) {
  // 4x2: Y0..Y7, then U0 U1, V0 V1 (I420) or the pairs V U (NV21).
  const Bytes i420 = bytes({0, 1, 2, 3, 4, 5, 6, 7, 50, 51, 60, 61});
  EXPECT_EQ(convert_to_nv12(i420, 4, 2, FrameFormat::I420), bytes({0, 1, 2, 3, 4, 5, 6, 7, 50, 60, 51, 61}));
  const Bytes nv21 = bytes({0, 1, 2, 3, 4, 5, 6, 7, 60, 50, 61, 51});
  EXPECT_EQ(convert_to_nv12(nv21, 4, 2, FrameFormat::NV21), bytes({0, 1, 2, 3, 4, 5, 6, 7, 50, 60, 51, 61}));
  // NV12 and NV21 keep a short input short (the pixel buffer refuses it later) and cut a long one.
  EXPECT_EQ(convert_to_nv12(bytes({0, 1, 2, 3, 4, 5, 6, 7, 60, 50, 61}), 4, 2, FrameFormat::NV21),
            bytes({0, 1, 2, 3, 4, 5, 6, 7, 50, 60, 61}));
  Bytes long_nv12 = i420;
  long_nv12.push_back(std::byte{9});
  EXPECT_EQ(convert_to_nv12(long_nv12, 4, 2, FrameFormat::NV12), i420);
  EXPECT_EQ(convert_to_nv12(bytes({1, 2}), 4, 2, FrameFormat::NV12), bytes({1, 2}));
}

TEST(ConvertToNv12, AnInputTooShortForItsFrameGivesTheZeroFilledFrame) {
  for (FrameFormat format : {FrameFormat::I420, FrameFormat::YUY2, FrameFormat::UYVY, FrameFormat::RGB,
                             FrameFormat::BGRA}) {
    SCOPED_TRACE(fmt::format("{}", format));
    const std::size_t size = format.tight_layout(4, 2).value()->total_size;
    EXPECT_EQ(convert_to_nv12(Bytes(size - 1, std::byte{200}), 4, 2, format), Bytes(12));
  }
}

TEST(ConvertToNv12DeathTest, CompressedFormatsAreDecodedFirst) {
  const Bytes some(16);
  EXPECT_DEATH(convert_to_nv12(some, 2, 2, FrameFormat::MJPEG), "MJPEG must be decoded before NV12 conversion");
  EXPECT_DEATH(convert_to_nv12(some, 2, 2, FrameFormat::H265),
               "encoded access units must be decoded before NV12 conversion");
}

TEST(Nv12Scale, HalvingTakesEverySecondSampleAndTheFirstChromaPair) {
  Bytes in(4 * 4 + 8);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::byte>(i * 3 + 1);
  // Luma from (0,0), (0,2), (2,0), (2,2) with zero weights; chroma from pair (0,0).
  EXPECT_EQ(nv12_scale(in, 4, 4, 2, 2), bytes({at(in, 0), at(in, 2), at(in, 8), at(in, 10), at(in, 16), at(in, 17)}));
}

TEST(Nv12Scale, SameSizeIsACopyAndUpscalingBlends) {
  const Bytes in = random_bytes(64 * 36 * 3 / 2, 9);
  EXPECT_EQ(nv12_scale(in, 64, 36, 64, 36), in);
  // 2x2 → 4x2: column 1 sits halfway between source columns 0 and 1.
  const Bytes up = nv12_scale(bytes({0, 200, 100, 50, 7, 8}), 2, 2, 4, 2);
  EXPECT_EQ(up, bytes({0, 100, 200, 200, 100, 75, 50, 50, 7, 8, 7, 8}));
}

TEST(Nv12Scale, ImpossibleSizesGiveTheZeroFilledTarget) {
  const Bytes in = random_bytes(4 * 4 * 3 / 2, 5);
  EXPECT_EQ(nv12_scale(std::span(in).first(in.size() - 1), 4, 4, 2, 2), Bytes(6));
  EXPECT_EQ(nv12_scale(in, 0, 4, 2, 2), Bytes(6));
  EXPECT_EQ(nv12_scale(in, 4, 4, 0, 2), Bytes());
  // A target of width 1 has luma but no chroma pairs: those stay zero.
  const Bytes thin = nv12_scale(in, 4, 4, 1, 2);
  ASSERT_EQ(thin.size(), 3u);
  EXPECT_EQ(at(thin, 0), at(in, 0));
  EXPECT_EQ(at(thin, 2), 0);
  // Odd sizes both ways under the sanitizers.
  EXPECT_EQ(nv12_scale(random_bytes(641 * 481 * 3 / 2, 6), 641, 481, 321, 17).size(), 321u * 17 * 3 / 2);
  EXPECT_EQ(nv12_scale(random_bytes(5 * 3 * 3 / 2, 7), 5, 3, 11, 7).size(), 11u * 7 * 3 / 2);
}

TEST(PixelBufferFromNv12, CopiesRowsAtThePlanesOwnStrideAndReleasesTheBuffer) {
  using namespace velko::platform;
  const auto live = live_pixel_buffers();
  constexpr std::uint32_t w = 100, h = 6;  // rows padded to 128 bytes
  const Bytes nv12 = random_bytes(w * h * 3 / 2, 11);
  {
    auto buffer = PixelBuffer::from_nv12(w, h, nv12);
    ASSERT_TRUE(buffer.has_value()) << buffer.error().to_string();
    EXPECT_EQ(live_pixel_buffers(), live + 1);
    CVPixelBufferRef raw = buffer->get();
    ASSERT_EQ(CVPixelBufferLockBaseAddress(raw, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    std::size_t from = 0;
    for (std::size_t plane = 0; plane < 2; ++plane) {
      const auto* base = static_cast<const std::byte*>(CVPixelBufferGetBaseAddressOfPlane(raw, plane));
      const std::size_t bytes_per_row = CVPixelBufferGetBytesPerRowOfPlane(raw, plane);
      ASSERT_EQ(bytes_per_row, 128u);
      for (std::size_t row = 0; row < (plane == 0 ? h : h / 2); ++row, from += w) {
        const std::byte* line = base + row * bytes_per_row;
        EXPECT_EQ(Bytes(line, line + w), Bytes(nv12.begin() + from, nv12.begin() + from + w)) << plane << " " << row;
        EXPECT_EQ(Bytes(line + w, line + bytes_per_row), Bytes(bytes_per_row - w)) << "padding " << plane << " " << row;
      }
    }
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
    // The buffer left unlocked by from_nv12: its only lock was the one just undone.
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, 0), kCVReturnError);

    PixelBuffer moved = std::move(*buffer);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(live_pixel_buffers(), live + 1);
  }
  EXPECT_EQ(live_pixel_buffers(), live);
}

TEST(PixelBufferFromNv12, RefusesAShortFrameAndASizeThePlatformCannotMake) {
  const Bytes nv12(1280 * 720 * 3 / 2 - 1);
  auto short_frame = PixelBuffer::from_nv12(1280, 720, nv12);
  ASSERT_FALSE(short_frame.has_value());
  EXPECT_EQ(short_frame.error().to_string(), "NV12 frame too short: got 1382399 bytes, expected 1382400");
  auto zero = PixelBuffer::from_nv12(0, 720, nv12);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().to_string(), "CVPixelBufferCreate failed: OSStatus -6661");
}

// A baseline JPEG of one colour, made here.
Bytes jpeg_of(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> rgb;
  for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0), 0);
  Bytes jpeg(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

TEST(DecodeToRgb, DecodesAnImageOfTheTracksSize) {
  auto rgb = decode_to_rgb(jpeg_of(64, 48, 200, 40, 90), 64, 48, "cam");
  ASSERT_TRUE(rgb.has_value()) << rgb.error().to_string();
  ASSERT_EQ(rgb->size(), 64u * 48 * 3);
  // Lossy, but a flat colour survives within a few steps.
  for (std::size_t i = 0; i < rgb->size(); i += 3) {
    ASSERT_NEAR(at(*rgb, i), 200, 4) << i;
    ASSERT_NEAR(at(*rgb, i + 1), 40, 4) << i;
    ASSERT_NEAR(at(*rgb, i + 2), 90, 4) << i;
  }
}

TEST(DecodeToRgb, RefusesAnotherSizeAndGarbageWithTheTrackName) {
  auto other = decode_to_rgb(jpeg_of(640, 480, 1, 2, 3), 1280, 720, "front");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(), "[front] MJPEG frame decoded as 640x480, expected 1280x720");

  const Bytes garbage = random_bytes(500, 4);
  auto bad = decode_to_rgb(garbage, 640, 480, "front");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("[front] MJPEG decode failed: ")) << bad.error().to_string();
  EXPECT_GT(bad.error().to_string().size(), std::string("[front] MJPEG decode failed: ").size());

  // A JPEG cut in its header fails too, and an empty frame.
  const Bytes jpeg = jpeg_of(16, 16, 9, 9, 9);
  EXPECT_FALSE(decode_to_rgb(std::span(jpeg).first(20), 16, 16, "front").has_value());
  EXPECT_FALSE(decode_to_rgb({}, 16, 16, "front").has_value());
}

}  // namespace
}  // namespace color_convert_test
