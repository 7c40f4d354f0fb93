// A process that returns from main while a pool task still reads and writes configuration
// exits 0 with no sanitizer report: no record descriptor is destroyed before the pools'
// threads ended. The exit races the task, so it is run several times.
#include <qurel/test_support/child_process.hpp>

#include <gtest/gtest.h>

namespace qurel {
namespace {

TEST(ConfigProcessExit, RecordDescriptorsOutliveAPoolTaskWhenMainReturns) {
  const auto unclean = test_support::first_unclean_exit(QUREL_EXIT_CHILD, 30);
  EXPECT_FALSE(unclean.has_value()) << unclean.value_or("");
}

}  // namespace
}  // namespace qurel
