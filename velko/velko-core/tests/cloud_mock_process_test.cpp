#include <velko/core/auth.hpp>
#include <velko/core/test_support/cloud_mock.hpp>

#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cloud_mock_process_test {
namespace {

using namespace std::chrono_literals;
namespace auth = velko::core::auth;
namespace fs = std::filesystem;

// Waits until `file` exists, woken by the directory's rename events.
void wait_for(const fs::path& file) {
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, file.parent_path().c_str(), IN_MOVED_TO | IN_CREATE), 0);
  while (!fs::exists(file)) {
    pollfd ready{.fd = watch, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&ready, 1, 60000), 1) << "no " << file;
    char events[4096];
    (void)read(watch, events, sizeof events);
  }
  close(watch);
}

// velko-cloud-mock started with its standard input on a pipe that the test holds.
class MockProcess {
 public:
  MockProcess(const fs::path& dir, const std::string& api_key, const std::string& token)
      : port_file_(dir / "port"), ca_file_(dir / "ca.pem") {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string program = VELKO_CLOUD_MOCK;
    std::vector<std::string> args = {program,   "--port-file", port_file_.string(), "--ca-out", ca_file_.string(),
                                     "--api-key", api_key,     "--token",           token};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    stdin_ = fds[1];
    if (rc != 0) throw std::runtime_error("posix_spawn");
  }
  ~MockProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)exit_status();
    }
    if (stdin_ >= 0) close(stdin_);
  }

  // The port, once the mock has written it (the file appears whole, by a rename).
  std::uint16_t port() const {
    wait_for(port_file_);
    int port = 0;
    std::ifstream(port_file_) >> port;
    return static_cast<std::uint16_t>(port);
  }
  std::string ca_file() const { return ca_file_.string(); }

  // Closes the mock's standard input and waits for it to exit.
  int close_stdin_and_wait() {
    close(stdin_);
    stdin_ = -1;
    return exit_status();
  }

 private:
  int exit_status() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path port_file_;
  fs::path ca_file_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(CloudMockProcess, ServesTheGivenCredentialsUntilItsInputCloses) {
  velko::core::test_support::unset_proxies();
  const fs::path dir = fs::temp_directory_path() / ("velko-cloud-mock-" + std::to_string(getpid()));
  fs::create_directories(dir);
  MockProcess mock(dir, "process-key-1", "process-token-2");
  const std::uint16_t port = mock.port();
  ASSERT_TRUE(auth::set_trust_roots(mock.ca_file()));
  const auto token = qurel::runtime::block_in_place(
      qurel::runtime::QRuntime::Net,
      auth::exchange_api_key_for_token(auth::ApiBase("https://127.0.0.1:" + std::to_string(port)),
                                       auth::ApiKey("process-key-1")));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->token, "process-token-2");
  EXPECT_EQ(mock.close_stdin_and_wait(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace cloud_mock_process_test
