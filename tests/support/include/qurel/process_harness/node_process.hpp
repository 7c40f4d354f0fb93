// NodeProcess: a node program (the routing tests' qurel_node, or one that speaks its line
// protocol) in a child process, with its configuration written to the test's directory and
// its stderr (its log) to a file beside it. The program prints "ready" and its locators once
// started, then takes commands on stdin and prints events on stdout, one line each.
// NodeConfig: the configuration the scenarios start from: loopback TCP, no multicast
// scouting, no shared memory and a short lease, so that a killed node is soon noticed and
// nodes find each other only through the locators the test passes on.
// Every wait has a deadline and reports whether its event came; none sleeps for a fixed
// time except settle(), the quiet period behind "nothing more arrives" checks.
// The child dies with the object (and with the test process).
// Thread safety: one object is used by one test thread.
#pragma once

#include <qurel/test_support/child_process.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::link_test {
class TempDir;
}  // namespace qurel::link_test

namespace qurel::process_harness {

// How long a wait gives a sanitized child on a busy machine by default.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

struct NodeConfig {
  std::string mode = "peer";
  std::vector<std::string> listen = {"tcp/127.0.0.1:0"};
  std::vector<std::string> connect;
  std::chrono::milliseconds lease = std::chrono::seconds(1);
  // Further members of transport/link/tx ("queue: { ... }") and of transport/link ("tcp: { ... }").
  std::string tx;
  std::string link;
  // The body of the "scouting" section.
  std::string scouting = "multicast: { enabled: false }";
  // Further top-level members, written as they stand ("a: 1, b: { c: 2 }").
  std::string extra;

  std::string to_json5() const;
};

// One "sample <key> <n> <thread>" event.
struct Sample {
  std::string key;
  std::uint64_t n = 0;
  std::string thread;
};

// The sample of an event line; nothing for another line.
std::optional<Sample> parse_sample(std::string_view line);

class NodeProcess {
 public:
  // Writes `json5` to <dir>/<name>.json5 and starts `program` on it, its stderr going to
  // <dir>/<name>.log, with `env` ("NAME=value": its runtime pools, its log levels) laid over
  // this process's environment. started() on process() tells whether it ran.
  NodeProcess(const std::string& program, const link_test::TempDir& dir, std::string name, const std::string& json5,
              const std::vector<std::string>& env = {});

  const std::string& name() const { return name_; }
  test_support::ChildProcess& process() { return process_; }

  // Reads up to the "ready" line and keeps its locators; false when the program ended or
  // said nothing in time.
  bool wait_ready(std::chrono::milliseconds patience = std::chrono::seconds(60));
  const std::vector<std::string>& locators() const { return locators_; }
  // The first locator (what another node connects to); empty before ready or without one.
  std::string locator() const { return locators_.empty() ? std::string() : locators_.front(); }

  // Writes one command line; false when the program no longer reads.
  bool send(std::string_view command);

  // Reads event lines until `done` holds over every line read so far; false when it did not
  // in time or the program's output ended first.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds patience = kPatience);
  // Until at least `n` event lines equal `line`.
  bool wait_count(std::string_view line, std::size_t n, std::chrono::milliseconds patience = kPatience);
  // Until at least `n` samples on `key` arrived.
  bool wait_samples(std::string_view key, std::size_t n, std::chrono::milliseconds patience = kPatience);
  // Reads whatever arrives during `window`: the quiet period after which a test says that
  // nothing more came.
  void settle(std::chrono::milliseconds window);

  // Every event line read so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }
  std::size_t count(std::string_view line) const;
  // The lines starting with `prefix`.
  std::vector<std::string> with_prefix(std::string_view prefix) const;
  // The samples on `key` read so far, in order.
  std::vector<Sample> samples(std::string_view key) const;

  // The program's stderr so far.
  std::string log() const;
  // The sanitizer or runtime-error report in the log, empty when there is none.
  std::string sanitizer_report() const;

  // Sends `command` (the program's own word for its end) and waits for the end of the
  // program's output, then for its exit: the exit status, or -1 when it did not end in time
  // (it is killed then).
  int close(std::chrono::milliseconds patience = std::chrono::seconds(60), std::string_view command = "close");

 private:
  // One line into lines_; false when none came in `patience` or the output ended.
  bool read_one(std::chrono::steady_clock::time_point deadline);

  std::string name_;
  std::filesystem::path log_path_;
  test_support::ChildProcess process_;
  std::vector<std::string> locators_;
  std::vector<std::string> lines_;
  bool output_ended_ = false;
};

}  // namespace qurel::process_harness
