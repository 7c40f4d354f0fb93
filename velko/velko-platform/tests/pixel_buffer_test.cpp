#include <velko/platform/apple_media.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace pixel_buffer_test {
namespace {

using namespace velko::platform;

constexpr OSType k420v = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;

CVPixelBufferRef make(std::size_t width, std::size_t height) {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, k420v, nullptr, &buffer), kCVReturnSuccess);
  return buffer;
}

TEST(PixelBufferCreate, RefusesWhatItCannotMakeWithThePlatformsStatus) {
  const int dummy = 0;
  struct Case {
    const char* name;
    std::size_t width, height;
    OSType format;
    CFAllocatorRef allocator;
    CVReturn status;
  };
  const Case cases[] = {
      {.name = "zero width", .width = 0, .height = 480, .format = k420v, .allocator = nullptr, .status = -6661},
      {.name = "zero height", .width = 640, .height = 0, .format = k420v, .allocator = nullptr, .status = -6661},
      {.name = "bytes overflow", .width = SIZE_MAX / 2, .height = 4, .format = k420v, .allocator = nullptr,
       .status = kCVReturnInvalidArgument},
      {.name = "other format ('BGRA')", .width = 64, .height = 64, .format = 1111970369, .allocator = nullptr,
       .status = kCVReturnInvalidPixelFormat},
      {.name = "an allocator", .width = 64, .height = 64, .format = k420v, .allocator = &dummy,
       .status = kCVReturnInvalidArgument},
  };
  const auto live = live_pixel_buffers();
  for (const auto& c : cases) {
    CVPixelBufferRef buffer = reinterpret_cast<CVPixelBufferRef>(&buffer);  // must be overwritten
    EXPECT_EQ(CVPixelBufferCreate(c.allocator, c.width, c.height, c.format, nullptr, &buffer), c.status) << c.name;
    EXPECT_EQ(buffer, nullptr) << c.name;
  }
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 64, 64, k420v, nullptr, nullptr), kCVReturnInvalidArgument);
  EXPECT_EQ(live_pixel_buffers(), live);
}

TEST(PixelBufferCreate, PadsEveryRowOfBothPlanesTo64BytesAndZeroesThem) {
  struct Case {
    std::size_t width, height;
    std::size_t luma_row, chroma_pairs, chroma_rows, chroma_row;
  };
  const Case cases[] = {
      {.width = 1280, .height = 720, .luma_row = 1280, .chroma_pairs = 640, .chroma_rows = 360, .chroma_row = 1280},
      {.width = 641, .height = 481, .luma_row = 704, .chroma_pairs = 321, .chroma_rows = 241, .chroma_row = 704},
      {.width = 1, .height = 1, .luma_row = 64, .chroma_pairs = 1, .chroma_rows = 1, .chroma_row = 64},
      {.width = 65, .height = 2, .luma_row = 128, .chroma_pairs = 33, .chroma_rows = 1, .chroma_row = 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    CVPixelBufferRef buffer = make(c.width, c.height);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(CVPixelBufferGetWidth(buffer), c.width);
    EXPECT_EQ(CVPixelBufferGetHeight(buffer), c.height);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(buffer), k420v);
    EXPECT_EQ(CVPixelBufferGetPlaneCount(buffer), 2u);
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 0), c.luma_row);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 0), c.height);
    EXPECT_EQ(CVPixelBufferGetWidthOfPlane(buffer, 1), c.chroma_pairs);
    EXPECT_EQ(CVPixelBufferGetHeightOfPlane(buffer, 1), c.chroma_rows);
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 1), c.chroma_row);
    EXPECT_EQ(CVPixelBufferGetBytesPerRowOfPlane(buffer, 2), 0u);

    ASSERT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
    auto* luma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
    auto* chroma = static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
    ASSERT_NE(luma, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(luma) % 64, 0u);
    EXPECT_EQ(chroma, luma + c.luma_row * c.height);  // the planes follow each other
    EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 2), nullptr);
    // Both planes in full, padding included, are ours to write (the sanitizers watch) and start zeroed.
    const std::vector<std::uint8_t> zeros(c.luma_row * c.height, 0);
    EXPECT_EQ(std::memcmp(luma, zeros.data(), zeros.size()), 0);
    std::memset(luma, 0xAB, c.luma_row * c.height);
    std::memset(chroma, 0xCD, c.chroma_row * c.chroma_rows);
    EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
    CFRelease(buffer);
  }
}

TEST(PixelBufferLock, BaseAddressesOnlyWhileLockedAndEveryUnlockMatchesALock) {
  CVPixelBufferRef buffer = make(64, 64);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 0), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnError);

  EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferLockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_NE(CVPixelBufferGetBaseAddressOfPlane(buffer, 1), nullptr);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, 0), kCVReturnError);  // its one write lock is gone
  EXPECT_NE(CVPixelBufferGetBaseAddressOfPlane(buffer, 0), nullptr);    // the read lock still holds
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(buffer, kCVPixelBufferLock_ReadOnly), kCVReturnSuccess);
  EXPECT_EQ(CVPixelBufferGetBaseAddressOfPlane(buffer, 0), nullptr);

  EXPECT_EQ(CVPixelBufferLockBaseAddress(nullptr, 0), kCVReturnInvalidArgument);
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(nullptr, 0), kCVReturnInvalidArgument);
  CVPixelBufferRelease(buffer);
}

TEST(PixelBufferReferences, TheLastReleaseFreesTheBufferWhicheverThreadMakesIt) {
  const auto live = live_pixel_buffers();
  CVPixelBufferRef buffer = make(320, 240);
  EXPECT_EQ(live_pixel_buffers(), live + 1);
  EXPECT_EQ(CVPixelBufferRetain(buffer), buffer);
  EXPECT_EQ(CFRetain(buffer), buffer);
  CVPixelBufferRelease(buffer);
  CFRelease(buffer);
  EXPECT_EQ(live_pixel_buffers(), live + 1);  // one reference left

  // Many holders on several threads, as a capture queue and a track thread share frames.
  constexpr int kThreads = 4;
  constexpr int kRounds = 1000;
  for (int i = 0; i < kThreads * kRounds; ++i) CVPixelBufferRetain(buffer);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([buffer] {
        for (int i = 0; i < kRounds; ++i) CVPixelBufferRelease(buffer);
      });
    }
  }
  EXPECT_EQ(live_pixel_buffers(), live + 1);
  CVPixelBufferRelease(buffer);
  EXPECT_EQ(live_pixel_buffers(), live);

  CVPixelBufferRelease(nullptr);
  EXPECT_EQ(CVPixelBufferRetain(nullptr), nullptr);
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease is given a reference, never null");
}

}  // namespace
}  // namespace pixel_buffer_test
