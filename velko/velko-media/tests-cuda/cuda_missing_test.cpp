// The CUDA upload on a machine without the driver: the load fails once and says so on every
// upload that needs it (this program runs without the stand-in on its library path).
#include <velko/media/cuda_upload.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace cu = velko::media::cuda_upload;

TEST(CudaUploadWithoutDriver, ReportsTheMissingDriverEveryTime) {
  std::vector<std::uint8_t> rgba(16), device(16);
  auto dst = reinterpret_cast<std::uint64_t>(device.data());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = cu::upload_rgba(dst, device.size(), 0, rgba, 2, 2);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("load the CUDA driver (libcuda.so.1): ")) << result.error();
    EXPECT_NE(result.error().find("libcuda.so.1"), std::string::npos);
  }
  EXPECT_TRUE(cu::upload_rgba(dst, device.size(), 0, rgba, 2, 0).has_value());
}

}  // namespace
