// ChildProcess: one run of a helper program for tests and benchmarks that need a second
// process, started with posix_spawn (a GoogleTest process never forks). Its stdin and stdout
// are pipes; stderr and the environment are inherited (the environment with additions of
// the caller's). The destructor kills the child
// (SIGKILL, which also ends a stopped one) and reaps it, so no child outlives a failing test.
// Lines it prints are read with a bound, so a broken child fails the caller instead of
// hanging it; lines written to it go to its stdin. Its stderr is inherited, or a file of the
// caller's. Thread safety: one object is used by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::test_support {

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[0] is `program`). started() tells whether it ran;
  // error() then holds the reason. A non-empty `stderr_path` is created (or truncated) and
  // becomes the child's stderr. `env` entries ("NAME=value") add to the inherited environment
  // or replace a variable of the same name there.
  ChildProcess(std::string program, std::vector<std::string> args, const std::string& stderr_path = {},
               const std::vector<std::string>& env = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  virtual ~ChildProcess();

  bool started() const { return pid_ > 0 || exited_; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The next line without its newline, or nothing when the child printed none in time (or
  // closed its stdout).
  std::optional<std::string> read_line(std::chrono::milliseconds patience = std::chrono::seconds(20));
  // True once the child's stdout reached its end (what read_line had buffered may remain).
  bool output_ended() const { return output_ended_; }

  // Writes `line` and a newline to the child's stdin; false when the child no longer reads
  // it (gone, or stdin closed). Never raises SIGPIPE in this process.
  bool write_line(std::string_view line);

  // Sends `signal` (SIGSTOP, SIGCONT, ...); false when the child is gone.
  bool signal(int signal);
  // Closes the child's stdin (the usual "finish" request), then waits for its exit.
  int finish();
  void kill_now();
  // The exit status (128 + signal for a killed child), -1 when there is no child to wait for.
  int wait_exit();

 private:
  void close_stdin();

  pid_t pid_ = -1;
  bool exited_ = false;
  bool output_ended_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string error_;
};

// Runs `program` (no arguments) `runs` times, each to its end, its stderr kept in a file:
// what the first run that exited other than 0, or whose stderr holds a sanitizer report,
// printed (with the run's number and status); nothing when every run was clean. Several
// runs are for a program whose exit races its own threads, where one run proves little.
std::optional<std::string> first_unclean_exit(const std::string& program, int runs);

}  // namespace qurel::test_support
