// A process that returns from main while a pool task still reads the transport's statics
// exits 0 with no sanitizer report: no static that the pools' threads read is destroyed
// before those threads ended. The exit races the task, so it is run several times.
#include <qurel/test_support/child_process.hpp>

#include <gtest/gtest.h>

namespace qurel {
namespace {

TEST(TransportProcessExit, StaticsReadByAPoolTaskOutliveItWhenMainReturns) {
  const auto unclean = test_support::first_unclean_exit(QUREL_EXIT_CHILD, 30);
  EXPECT_FALSE(unclean.has_value()) << unclean.value_or("");
}

}  // namespace
}  // namespace qurel
