// The CUDA upload's checks and copies, with the stand-in driver found through LD_LIBRARY_PATH.
#include <velko/media/cuda_upload.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace cu = velko::media::cuda_upload;

constexpr std::uint64_t kFailingAddress = 0xFFFF000000000000ull;  // the stand-in's magic address, never written

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
  return bytes;
}

std::uint64_t address_of(std::vector<std::uint8_t>& memory) { return reinterpret_cast<std::uint64_t>(memory.data()); }

// The source-size overflow cannot be reached with a 64-bit size: the destination's size, never
// smaller than the source's, overflows first.
TEST(CudaUpload, ChecksComeInOrderWithTheirTexts) {
  const std::uint64_t max = UINT64_MAX;
  auto rgba = pattern(2 * 2 * 4);
  struct Case {
    const char* name;
    std::uint64_t dst;
    std::size_t capacity;
    std::size_t pitch;
    std::size_t source_bytes;
    std::uint32_t width;
    std::uint32_t height;
    std::string error;
  } cases[] = {
      {.name = "null destination, even with every other fault", .dst = 0, .capacity = 0, .pitch = 1,
       .source_bytes = 0, .width = 2, .height = 2, .error = "CUDA destination pointer is null"},
      {.name = "pitch below the row", .dst = 64, .capacity = 0, .pitch = 7, .source_bytes = 0, .width = 2,
       .height = 2, .error = "CUDA destination pitch 7 is smaller than RGBA row size 8"},
      {.name = "size overflow", .dst = 64, .capacity = 0, .pitch = max / 2, .source_bytes = 0, .width = 2,
       .height = 4, .error = "CUDA destination size overflow"},
      {.name = "capacity", .dst = 64, .capacity = 23, .pitch = 16, .source_bytes = 0, .width = 2, .height = 2,
       .error = "CUDA destination capacity 23 is smaller than required 24"},
      {.name = "short source", .dst = 64, .capacity = 64, .pitch = 0, .source_bytes = 15, .width = 2, .height = 2,
       .error = "short RGBA source: received 15 bytes, expected 16"},
  };
  for (const Case& c : cases) {
    auto result = cu::upload_rgba(c.dst, c.capacity, c.pitch, std::span(rgba).first(c.source_bytes), c.width, c.height);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(CudaUpload, HeightZeroSucceedsWithoutTouchingTheDriver) {
  EXPECT_TRUE(cu::upload_rgba(kFailingAddress, 0, 0, {}, 10, 0).has_value());
}

TEST(CudaUpload, CopiesTightlyPackedAndPitchedFramesByteForByte) {
  auto rgba = pattern(3 * 2 * 4);
  std::vector<std::uint8_t> packed(rgba.size(), 0);
  ASSERT_TRUE(cu::upload_rgba(address_of(packed), packed.size(), 0, rgba, 3, 2).has_value());
  EXPECT_EQ(packed, rgba);

  std::vector<std::uint8_t> pitched(16 + 12, 0xEE);  // two rows of 12 bytes, 16 apart
  ASSERT_TRUE(cu::upload_rgba(address_of(pitched), pitched.size(), 16, rgba, 3, 2).has_value());
  EXPECT_TRUE(std::equal(rgba.begin(), rgba.begin() + 12, pitched.begin()));
  EXPECT_TRUE(std::all_of(pitched.begin() + 12, pitched.begin() + 16, [](std::uint8_t b) { return b == 0xEE; }));
  EXPECT_TRUE(std::equal(rgba.begin() + 12, rgba.end(), pitched.begin() + 16));
}

TEST(CudaUpload, DriverErrorsCarryTheRowAndTheCode) {
  auto rgba = pattern(2 * 2 * 4);
  auto single = cu::upload_rgba(kFailingAddress, 64, 0, rgba, 2, 2);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error(),
            "cuMemcpyHtoD failed with CUDA error 700; ensure the destination's CUDA context is current on this thread");

  // Row 0 lands in real memory, row 1 on the magic address.
  std::vector<std::uint8_t> memory(8);
  const std::uint64_t pitch = kFailingAddress - address_of(memory);
  auto pitched = cu::upload_rgba(address_of(memory), pitch + 8, pitch, rgba, 2, 2);
  ASSERT_FALSE(pitched.has_value());
  EXPECT_EQ(pitched.error(),
            "cuMemcpyHtoD failed on row 1 with CUDA error 700; ensure the destination's CUDA context is current on "
            "this thread");
  EXPECT_TRUE(std::equal(rgba.begin(), rgba.begin() + 8, memory.begin()));
}

}  // namespace
