#include <qurel/test_support/child_process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

extern char** environ;

namespace qurel::test_support {

namespace {

// This process's environment with `env` laid over it.
std::vector<std::string> environment_with(const std::vector<std::string>& env) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view inherited(*entry);
    const bool replaced = std::any_of(env.begin(), env.end(),
                                      [&](const std::string& e) { return name_of(e) == name_of(inherited); });
    if (!replaced) out.emplace_back(inherited);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

}  // namespace

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args, const std::string& stderr_path,
                           const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = std::string("pipe2: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (!stderr_path.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_with(env);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  if (spawned != 0) {
    pid_ = -1;
    error_ = "posix_spawn " + program + ": " + std::strerror(spawned);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_now();
  close_stdin();
  if (stdout_ >= 0) ::close(stdout_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
    pollfd pfd{stdout_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      output_ended_ = true;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ChildProcess::write_line(std::string_view line) {
  if (stdin_ < 0) return false;
  std::string text(line);
  text += '\n';
  // A child that died leaves a pipe without reader: block SIGPIPE for this thread and take a
  // pending one back, so the write fails with EPIPE instead of ending the test process.
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool written = true;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!written && errno == EPIPE) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

bool ChildProcess::signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

int ChildProcess::finish() {
  close_stdin();
  return wait_exit();
}

void ChildProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)wait_exit();
}

int ChildProcess::wait_exit() {
  int status = 0;
  if (pid_ <= 0) return -1;
  pid_t waited = -1;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid_) return -1;
  pid_ = -1;
  exited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::close_stdin() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
}

std::optional<std::string> first_unclean_exit(const std::string& program, int runs) {
  const std::filesystem::path log = std::filesystem::temp_directory_path() /
                                    ("qurel-exit-" + std::to_string(::getpid()) + ".log");
  std::optional<std::string> unclean;
  for (int run = 0; run < runs && !unclean; ++run) {
    int status = -1;
    std::string printed;
    {
      ChildProcess child(program, {}, log.string());
      if (!child.started()) return "run " + std::to_string(run) + ": " + child.error();
      // Read to its end, so that a child printing much never blocks on a full pipe.
      while (const auto line = child.read_line()) printed += *line + "\n";
      status = child.wait_exit();
    }
    std::ifstream in(log);
    std::stringstream report;
    report << in.rdbuf();
    const std::string errors = report.str();
    if (status != 0 || errors.find("Sanitizer") != std::string::npos ||
        errors.find("runtime error") != std::string::npos) {
      unclean = "run " + std::to_string(run) + " exited with " + std::to_string(status) + ":\n" + printed + errors;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(log, ignored);
  return unclean;
}

}  // namespace qurel::test_support
