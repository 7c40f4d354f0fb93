// A process that returns from main while a pool task still reads the transport's statics
// exits 0 with no sanitizer report: no static that the pools' threads read is destroyed
// before those threads ended. The exit races the task, so it is run several times.
#include <qurel/test_support/child_process.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qurel {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TransportProcessExit, StaticsReadByAPoolTaskOutliveItWhenMainReturns) {
  const std::filesystem::path log =
      std::filesystem::temp_directory_path() / ("qurel-transport-exit-" + std::to_string(::getpid()) + ".log");
  constexpr int kRuns = 30;
  for (int run = 0; run < kRuns; ++run) {
    int status = -1;
    {
      test_support::ChildProcess child(QUREL_TRANSPORT_EXIT_CHILD, {}, log.string());
      ASSERT_TRUE(child.started()) << child.error();
      status = child.wait_exit();
    }
    const std::string report = read_file(log);
    ASSERT_EQ(status, 0) << "run " << run << ":\n" << report;
    ASSERT_EQ(report.find("Sanitizer"), std::string::npos) << "run " << run << ":\n" << report;
    ASSERT_EQ(report.find("runtime error"), std::string::npos) << "run " << run << ":\n" << report;
  }
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace qurel
