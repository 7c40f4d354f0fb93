// A header may claim any number of points: the reader must not reserve memory for points the
// body cannot hold. Under the sanitizers this program refuses any allocation above 256 MiB, so a
// reservation sized by the header alone fails it.
#include <velko/robot_io/lidar_pcd.hpp>

#include <gtest/gtest.h>

#include <string>

extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=256:allocator_may_return_null=0"; }

namespace {

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(PcdAllocation, AHugePointCountWithAShortBodyIsAnErrorNotAnAllocation) {
  const std::string fields = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 4000000000\n";
  auto ascii = velko::robot_io::read_pcd_points(bytes(fields + "DATA ascii\n1 2 3\n"));
  ASSERT_FALSE(ascii);
  EXPECT_EQ(ascii.error(), "PCD ASCII truncated");
  auto binary = velko::robot_io::read_pcd_points(bytes(fields + "DATA binary\n" + std::string(12, '\0')));
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), "PCD binary truncated: need 48000000000, have 12");
}

}  // namespace
