#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Runs `program`; its exit status and everything it wrote to stdout and stderr.
std::pair<int, std::string> run(const std::string& program) {
  const std::string command = "'" + program + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char chunk[4096];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  return {::pclose(pipe), output};
}

// OpenSSL frees a thread's own state (error queue, random generator) when the thread ends, but
// only until its exit-time clean-up has run: the pools' threads must end before that clean-up,
// whichever of the two was started first.
TEST(TlsProcessExit, APoolStartedBeforeAnyTlsObjectLeavesNothingBehindAtExit) {
  const auto [status, output] = run(QUREL_TLS_EXIT_CHILD);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
}

}  // namespace
