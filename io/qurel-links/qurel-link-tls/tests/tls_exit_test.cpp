#include <qurel/test_support/child_process.hpp>

#include <gtest/gtest.h>

namespace {

// OpenSSL frees a thread's own state (error queue, random generator) when the thread ends, but
// only until its exit-time clean-up has run: the pools' threads must end before that clean-up,
// whichever of the two was started first.
TEST(TlsProcessExit, APoolStartedBeforeAnyTlsObjectLeavesNothingBehindAtExit) {
  const auto unclean = qurel::test_support::first_unclean_exit(QUREL_TLS_EXIT_CHILD, 1);
  EXPECT_FALSE(unclean.has_value()) << unclean.value_or("");
}

}  // namespace
