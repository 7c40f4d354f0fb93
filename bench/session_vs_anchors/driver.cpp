// bench-session-vs-anchors: the session's throughput and round trips against what a user would
// pick instead, each side in processes of its own, measured in the same run: ZeroMQ (PUB/SUB,
// REQ/REP), NATS through its server, and raw TCP. Every figure is a benchmark of one iteration
// whose far sides are peer programs (peer.hpp: bench-session-peer, bench-anchor-tcp,
// bench-anchor-zmq, bench-anchor-nats) started as child processes; the repetitions of all rows
// are interleaved at random (support/ratio_main.cpp), every ratio is a comparison of the
// medians, and the summary after the ratios prints each figure as "NAME MEDIAN UNIT (min, max)"
// with its ratios to the anchors of the same run, then the goals, each met or missed.
//  - Throughput (8 B, 1 KiB, 64 KiB, 1 MiB): the sender sends for 2 s; the rate is taken at the
//    receiver from the first message to the last, whose count must equal the count sent (a
//    shortfall fails the row).
//  - Round trips (8 B, 1,000 warm-up trips, then 20,000 timed, p50 and p99): the put ping-pong
//    (put -> subscriber is half of it) and the query round trip, peer to peer and through one
//    router; the anchors' ping-pongs and requests.
//  - Shared memory: the put ping-pong and throughput with payloads the publisher allocates in
//    shared memory itself, 4 KiB to 4 MiB, and 1 MiB from ordinary memory for context. Their
//    bytes per second count payload bytes handed over by reference: the publisher writes the
//    first and last byte of each buffer, the subscriber reads them.
// NATS: the driver starts nats-server (found on PATH) on a free port of 127.0.0.1 and kills it
// when it ends, also on SIGINT, SIGTERM and an abort; its pid is printed first. A missing
// anchor (library not found at build time, or no nats-server) leaves out its rows and ratios
// with a line naming the package to install. Nothing here asserts a time or a rate.
#include "../support/ratio.hpp"

#include <qurel/test_support/child_process.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qurel;
using namespace qurel::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;

constexpr auto kThroughputMs = 2000;
// How long the driver waits for any one line of a peer: longer than any wait of the peer's own.
constexpr auto kPatience = 60s;

std::string size_name(std::size_t size) {
  if (size >= 1024 * 1024) return std::to_string(size / (1024 * 1024)) + "MiB";
  if (size >= 1024) return std::to_string(size / 1024) + "KiB";
  return std::to_string(size) + "B";
}

// The files of the run's temporary directory, as C strings a signal handler can unlink.
struct SignalCleanup {
  static constexpr std::size_t kFiles = 12;
  char dir[512] = {};
  char files[kFiles][600] = {};
};
SignalCleanup signal_cleanup;

// A temporary directory of this run, removed with it (and by the signal handler below).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qurel-svs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
    std::snprintf(signal_cleanup.dir, sizeof signal_cleanup.dir, "%s", pattern.c_str());
    std::vector<std::string> names{"nats-server.conf", "nats-server.log"};
    while (names.size() < SignalCleanup::kFiles) names.push_back(fmt::format("peer-{}.log", names.size() - 2));
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::snprintf(signal_cleanup.files[i], sizeof signal_cleanup.files[i], "%s/%s", pattern.c_str(),
                    names[i].c_str());
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TempDir& run_dir() {
  static TempDir dir;
  return dir;
}

// ---------------------------------------------------------------------------------------------
// nats-server

// Unused where the NATS anchor is compiled out (no libnats at configure).
[[maybe_unused]] std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (std::filesystem::path(dir.empty() ? "." : dir) / program).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A port of 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("cannot find a free port");
  return ntohs(at.sin_port);
}

bool accepts_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

// True while the child has not ended (it is not reaped here).
bool running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The pid a signal handler kills: kill() is async-signal-safe.
std::atomic<pid_t> nats_pid{0};

// Kills the server, removes the run's directory (unlink and rmdir are async-signal-safe), then
// dies of the signal; the peers die with the driver.
extern "C" void kill_server_and_die(int signal) {
  const pid_t pid = nats_pid.exchange(0);
  if (pid > 0) ::kill(pid, SIGKILL);
  for (const char* file : signal_cleanup.files) {
    if (file[0] != '\0') ::unlink(file);
  }
  if (signal_cleanup.dir[0] != '\0') ::rmdir(signal_cleanup.dir);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

class NatsServer {
 public:
  // Starts the server on a free port and waits until it accepts (5 s); one more try on a
  // lost race for the port. Throws when neither try came up.
  explicit NatsServer(const std::string& program) {
    for (int attempt = 0; attempt < 2 && !process_; ++attempt) {
      const std::uint16_t port = free_port();
      const std::filesystem::path config = run_dir().path() / "nats-server.conf";
      std::ofstream(config) << "listen: 127.0.0.1:" << port << "\nmax_payload: 2097152\nmax_pending: 268435456\n"
                            << "write_deadline: \"10s\"\n";
      auto process = std::make_unique<ChildProcess>(program, std::vector<std::string>{"-c", config.string()},
                                                    (run_dir().path() / "nats-server.log").string());
      if (!process->started()) throw std::runtime_error("nats-server did not start: " + process->error());
      nats_pid.store(process->pid());
      const auto deadline = Clock::now() + 5s;
      while (Clock::now() < deadline && running(process->pid()) && !accepts_on(port)) std::this_thread::sleep_for(10ms);
      if (running(process->pid()) && accepts_on(port)) {
        process_ = std::move(process);
        url_ = fmt::format("nats://127.0.0.1:{}", port);
      } else {
        nats_pid.store(0);
      }
    }
    if (!process_) throw std::runtime_error("nats-server did not accept connections within 5 s (twice)");
    std::printf("nats-server pid %d listening on %s (configuration %s)\n", static_cast<int>(process_->pid()),
                url_.c_str(), (run_dir().path() / "nats-server.conf").c_str());
    std::fflush(stdout);
  }
  ~NatsServer() {
    nats_pid.store(0);
    process_.reset();  // killed and reaped
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
};

std::unique_ptr<NatsServer>& nats_server() {
  static std::unique_ptr<NatsServer> server;
  return server;
}

// ---------------------------------------------------------------------------------------------
// Rows

// One process of a row: its program and arguments; "@N" in an argument stands for the address
// process N of the row printed in its "ready" line, "$nats" for the server's URL.
struct Proc {
  std::string program;
  std::vector<std::string> args;
};

enum class Kind { Throughput, RoundTrip };

struct Row {
  std::string name;
  Kind kind;
  std::size_t size;
  std::vector<Proc> procs;
  // Which process prints the figure ("received ..." or "latency ..."), and which "sent ...".
  std::size_t result;
  std::optional<std::size_t> sender;
};

std::string substitute(const std::string& arg, const std::vector<std::string>& addresses) {
  std::string out = arg;
  if (const auto at = out.find("$nats"); at != std::string::npos) {
    out.replace(at, 5, nats_server() ? nats_server()->url() : std::string("none"));
  }
  if (const auto at = out.find('@'); at != std::string::npos && at + 1 < out.size()) {
    const std::size_t index = static_cast<std::size_t>(out[at + 1] - '0');
    if (index < addresses.size()) out.replace(at, 2, addresses[index]);
  }
  return out;
}

// The last line of a child's stderr, for a failure's message.
std::string last_line_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

// The processes of one run of a row; all of them are ended (killed if need be) when it goes.
class RowRun {
 public:
  explicit RowRun(const Row& row) : row_(row) {}
  ~RowRun() {
    for (auto& child : children_) (void)child->write_line("exit");
    for (auto& child : children_) {
      // A peer closes its session within 10 s; one that does not is killed (by the destructor).
      const auto deadline = Clock::now() + 20s;
      while (running(child->pid()) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
      if (!running(child->pid())) (void)child->wait_exit();
    }
  }
  RowRun(const RowRun&) = delete;
  RowRun& operator=(const RowRun&) = delete;

  // Starts the processes in order, each once the one before printed "ready <address>".
  void start() {
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < row_.procs.size(); ++i) {
      std::vector<std::string> args;
      for (const std::string& arg : row_.procs[i].args) args.push_back(substitute(arg, addresses));
      logs_.push_back(run_dir().path() / fmt::format("peer-{}.log", i));
      children_.push_back(std::make_unique<ChildProcess>(row_.procs[i].program, args, logs_.back().string()));
      if (!children_.back()->started()) fail(i, "did not start: " + children_.back()->error());
      const std::string ready = expect(i, "ready");
      addresses.push_back(ready);
    }
  }

  // The words after `tag` on the next line of process `i` that is not a log line; fails on an
  // "error" line, the end of its output or the patience running out.
  std::string expect(std::size_t i, const std::string& tag) {
    for (;;) {
      const std::optional<std::string> line = children_[i]->read_line(kPatience);
      if (!line) fail(i, fmt::format("printed no \"{}\" line", tag));
      if (line->starts_with("error ")) fail(i, line->substr(6));
      if (line->starts_with(tag + " ")) return line->substr(tag.size() + 1);
    }
  }

  [[noreturn]] void fail(std::size_t i, const std::string& what) {
    std::string message = fmt::format("{} (process {}: {}", what, i, row_.procs[i].program);
    for (const auto& arg : row_.procs[i].args) message += " " + arg;
    message += ")";
    const std::string last = i < logs_.size() ? last_line_of(logs_[i]) : std::string();
    if (!last.empty()) message += "; its stderr: " + last;
    throw std::runtime_error(message);
  }

 private:
  const Row& row_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
  std::vector<std::filesystem::path> logs_;
};

void run_row(benchmark::State& state, const Row& row) {
  for (auto _ : state) {
    try {
      RowRun run(row);
      run.start();
      if (row.kind == Kind::Throughput) {
        const std::uint64_t sent = std::stoull(run.expect(*row.sender, "sent"));
        std::istringstream words(run.expect(row.result, "received"));
        std::uint64_t received = 0;
        double seconds = 0;
        words >> received >> seconds;
        if (received != sent || seconds <= 0) {
          state.SkipWithError(fmt::format("received {} of {} messages", received, sent).c_str());
          return;
        }
        const double rate = static_cast<double>(received) / seconds;
        state.counters["msgs_per_s"] = rate;
        state.counters["bytes_per_s"] = rate * static_cast<double>(row.size);
        state.counters["ns_per_byte"] = 1e9 / (rate * static_cast<double>(row.size));
        state.counters["messages"] = static_cast<double>(received);
      } else {
        std::istringstream words(run.expect(row.result, "latency"));
        double p50 = 0;
        double p99 = 0;
        std::uint64_t trips = 0;
        words >> p50 >> p99 >> trips;
        state.counters["rtt_p50_us"] = p50;
        state.counters["rtt_p99_us"] = p99;
        state.counters["trips"] = static_cast<double>(trips);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// What is read against what

struct Anchor {
  std::string name;
  std::string row;
};

struct Figure {
  std::string row;
  Kind kind;
  // Put -> subscriber: printed as half the round trip.
  bool one_way = false;
  std::vector<Anchor> anchors;
};

enum class Want { AtLeast, AtMost };

struct Goal {
  std::string text;
  std::string row;
  // Empty: `bound` is an absolute round trip in µs (p50).
  std::string anchor;
  Want want;
  double bound;
};

struct Plan {
  std::vector<Figure> figures;
  std::vector<Goal> goals;
  std::vector<std::string> left_out;
};

Plan& plan() {
  static Plan p;
  return p;
}

// The median, min and max of a counter over the repetitions.
struct Spread {
  double median;
  double min;
  double max;
};

std::optional<Spread> spread_of(const Figures& figures, const std::string& row, const std::string& counter) {
  std::vector<double> values = figures.values(row, counter);
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return Spread{median, values.front(), values.back()};
}

// Project over anchor for a rate of payload bytes (higher is better; rows of one size read the
// same in messages), project over anchor time for a round trip.
std::optional<double> ratio_of(const Figures& figures, Kind kind, const std::string& row, const std::string& anchor) {
  const std::string counter = kind == Kind::Throughput ? "bytes_per_s" : "rtt_p50_us";
  const auto project = spread_of(figures, row, counter);
  const auto against = spread_of(figures, anchor, counter);
  if (!project || !against || against->median == 0) return std::nullopt;
  return project->median / against->median;
}

std::string rate_text(double per_second, const char* unit) {
  if (per_second >= 1e9) return fmt::format("{:.2f} G{}", per_second / 1e9, unit);
  if (per_second >= 1e6) return fmt::format("{:.2f} M{}", per_second / 1e6, unit);
  if (per_second >= 1e3) return fmt::format("{:.2f} k{}", per_second / 1e3, unit);
  return fmt::format("{:.2f} {}", per_second, unit);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A row without figures: its first error, or nothing when it did not run (filtered out).
std::string failed_line(const Figures& figures, const std::string& row) {
  const auto errors = figures.errors(row);
  if (errors.empty()) return {};
  return fmt::format("{} FAILED ({} of its repetitions): {}", row, errors.size(), errors.front());
}

void print_summary(const Figures& figures) {
  std::printf("\nSession against the anchors (median over the repetitions, then min and max; load average %s)\n",
              load_average().c_str());
  for (const std::string& line : plan().left_out) std::printf("left out: %s\n", line.c_str());
  for (const Figure& f : plan().figures) {
    std::string line;
    if (f.kind == Kind::Throughput) {
      const auto msgs = spread_of(figures, f.row, "msgs_per_s");
      const auto bytes = spread_of(figures, f.row, "bytes_per_s");
      if (!msgs || !bytes) {
        line = failed_line(figures, f.row);
      } else {
        line = fmt::format("{} {} ({}, {}) = {} ({}, {})", f.row, rate_text(msgs->median, "msg/s"),
                           rate_text(msgs->min, ""), rate_text(msgs->max, ""), rate_text(bytes->median, "B/s"),
                           rate_text(bytes->min, ""), rate_text(bytes->max, ""));
      }
    } else {
      const auto p50 = spread_of(figures, f.row, "rtt_p50_us");
      const auto p99 = spread_of(figures, f.row, "rtt_p99_us");
      const double scale = f.one_way ? 0.5 : 1.0;
      if (!p50 || !p99) {
        line = failed_line(figures, f.row);
      } else {
        line = fmt::format("{} {:.1f} us{} p50 ({:.1f}, {:.1f}), p99 {:.1f} us", f.row, p50->median * scale,
                           f.one_way ? " one-way (round trip / 2)" : " round trip", p50->min * scale,
                           p50->max * scale, p99->median * scale);
      }
    }
    if (line.empty()) continue;  // filtered out
    std::printf("%s\n", line.c_str());
    for (const Anchor& a : f.anchors) {
      const auto ratio = ratio_of(figures, f.kind, f.row, a.row);
      if (!ratio) continue;
      std::printf("    %-28s %7.3fx %s\n", ("/ " + a.name).c_str(), *ratio,
                  f.kind == Kind::Throughput ? "its rate" : "its time");
    }
  }
  std::printf("\nGoals\n");
  for (const Goal& g : plan().goals) {
    std::optional<double> value;
    std::string shown;
    if (g.anchor.empty()) {
      const auto p50 = spread_of(figures, g.row, "rtt_p50_us");
      if (p50) value = p50->median;
      shown = value ? fmt::format("{:.1f} us", *value) : "";
    } else {
      const Kind kind = g.row.find("/tp/") != std::string::npos || g.row.starts_with("tp/") ? Kind::Throughput
                                                                                              : Kind::RoundTrip;
      value = ratio_of(figures, kind, g.row, g.anchor);
      shown = value ? fmt::format("{:.3f}x", *value) : "";
    }
    if (!value) {
      std::printf("[no figure] %s\n", g.text.c_str());
      continue;
    }
    const bool met = g.want == Want::AtLeast ? *value >= g.bound : *value <= g.bound;
    std::printf("[%s] %s: %s\n", met ? "met" : "missed", g.text.c_str(), shown.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Registration

const std::vector<std::size_t> kSizes{8, 1024, 64 * 1024, 1024 * 1024};
const std::vector<std::size_t> kShmSizes{4 * 1024, 64 * 1024, 1024 * 1024, 4 * 1024 * 1024};

void add_row(Row row) {
  const std::string name = row.name;
  add(name, [row = std::move(row)](benchmark::State& state) { run_row(state, row); })->Iterations(1);
}

void compare_rows(const std::string& row, Kind kind, const Anchor& anchor) {
  if (kind == Kind::Throughput) {
    compare_counter(row + " / " + anchor.name, row, anchor.row, "ns_per_byte", Compare::Rate);
  } else {
    compare_counter(row + " / " + anchor.name, row, anchor.row, "rtt_p50_us", Compare::Cost);
  }
}

void add_figure(Figure figure) {
  for (const Anchor& a : figure.anchors) compare_rows(figure.row, figure.kind, a);
  plan().figures.push_back(std::move(figure));
}

std::vector<std::string> with(std::vector<std::string> args, const std::string& more) {
  std::istringstream words(more);
  for (std::string word; words >> word;) args.push_back(word);
  return args;
}

const bool registered = [] {
  for (int signal : {SIGINT, SIGTERM, SIGABRT}) std::signal(signal, kill_server_and_die);
  const std::string session = QUREL_SESSION_PEER;
  const std::string tcp = QUREL_ANCHOR_TCP;
#ifdef QUREL_ANCHOR_ZMQ
  const std::optional<std::string> zmq = QUREL_ANCHOR_ZMQ;
#else
  const std::optional<std::string> zmq;
  plan().left_out.push_back("the ZeroMQ rows: libzmq was not found at build time (install libzmq3-dev: "
                            "scripts/install-deps --bench)");
#endif
  std::optional<std::string> nats;
#ifdef QUREL_ANCHOR_NATS
  if (const auto server = on_path("nats-server")) {
    try {
      nats_server() = std::make_unique<NatsServer>(*server);
      nats = QUREL_ANCHOR_NATS;
    } catch (const std::exception& e) {
      plan().left_out.push_back(std::string("the NATS rows: ") + e.what());
    }
  } else {
    plan().left_out.push_back("the NATS rows: nats-server is not on PATH (install nats-server: "
                              "scripts/install-deps --bench)");
  }
#else
  plan().left_out.push_back("the NATS rows: libnats was not found at build time (install libnats-dev: "
                            "scripts/install-deps --bench)");
#endif
  for (const std::string& line : plan().left_out) std::printf("left out: %s\n", line.c_str());
  const std::string ms = fmt::format("ms={}", kThroughputMs);

  // Throughput.
  for (const std::size_t size : kSizes) {
    const std::string s = fmt::format("size={}", size);
    const std::string prefix = "tp/" + size_name(size) + "/";
    std::vector<Anchor> anchors{{"tcp", prefix + "tcp"}};
    add_row({prefix + "tcp", Kind::Throughput, size, {{tcp, {"reader"}}, {tcp, {"writer", "connect=@0", s, ms}}}, 0, 1});
    if (zmq) {
      anchors.push_back({"zmq-pubsub", prefix + "zmq-pubsub"});
      add_row({prefix + "zmq-pubsub", Kind::Throughput, size,
               {{*zmq, {"sender", s, ms}}, {*zmq, {"receiver", "connect=@0"}}}, 1, 0});
    }
    if (nats) {
      anchors.push_back({"nats", prefix + "nats"});
      add_row({prefix + "nats", Kind::Throughput, size,
               {{*nats, {"receiver", "connect=$nats"}}, {*nats, {"sender", "connect=$nats", s, ms}}}, 0, 1});
    }
    for (const auto& [form, extra] : {std::pair{"callback", ""}, std::pair{"fifo", "fifo=1"}}) {
      const std::string name = prefix + "session-p2p-" + form;
      add_row({name, Kind::Throughput, size,
               {{session, with({"subscriber"}, extra)}, {session, {"publisher", "connect=@0", s, ms}}}, 0, 1});
      add_figure({name, Kind::Throughput, false, anchors});
    }
    const std::string routed = prefix + "session-router-callback";
    add_row({routed, Kind::Throughput, size,
             {{session, {"router"}},
              {session, {"subscriber", "mode=client", "connect=@0"}},
              {session, {"publisher", "mode=client", "connect=@0", s, ms}}},
             1, 2});
    add_figure({routed, Kind::Throughput, false, anchors});
    for (const Anchor& a : anchors) add_figure({a.row, Kind::Throughput, false, {}});
  }

  // Round trips, 8 B.
  const std::string s8 = "size=8";
  std::vector<Anchor> put_anchors{{"tcp ping-pong", "rt/tcp-pingpong"}};
  std::vector<Anchor> query_anchors{{"tcp ping-pong", "rt/tcp-pingpong"}};
  add_row({"rt/tcp-pingpong", Kind::RoundTrip, 8, {{tcp, {"pong", s8}}, {tcp, {"ping", "connect=@0", s8}}}, 1, {}});
  if (zmq) {
    put_anchors.push_back({"zmq pub/sub ping-pong", "rt/zmq-pubsub-pingpong"});
    query_anchors.push_back({"zmq req/rep", "rt/zmq-reqrep"});
    add_row({"rt/zmq-pubsub-pingpong", Kind::RoundTrip, 8, {{*zmq, {"pong"}}, {*zmq, {"ping", "connect=@0", s8}}}, 1, {}});
    add_row({"rt/zmq-reqrep", Kind::RoundTrip, 8, {{*zmq, {"rep"}}, {*zmq, {"req", "connect=@0", s8}}}, 1, {}});
  }
  if (nats) {
    put_anchors.push_back({"nats ping-pong", "rt/nats-pingpong"});
    query_anchors.push_back({"nats request", "rt/nats-request"});
    add_row({"rt/nats-pingpong", Kind::RoundTrip, 8,
             {{*nats, {"pong", "connect=$nats"}}, {*nats, {"ping", "connect=$nats", s8}}}, 1, {}});
    add_row({"rt/nats-request", Kind::RoundTrip, 8,
             {{*nats, {"responder", "connect=$nats"}}, {*nats, {"requester", "connect=$nats", s8}}}, 1, {}});
  }
  add_row({"rt/put/session-p2p", Kind::RoundTrip, 8, {{session, {"pong"}}, {session, {"ping", "connect=@0", s8}}}, 1, {}});
  add_figure({"rt/put/session-p2p", Kind::RoundTrip, true, put_anchors});
  add_row({"rt/put/session-router", Kind::RoundTrip, 8,
           {{session, {"router"}},
            {session, {"pong", "mode=client", "connect=@0"}},
            {session, {"ping", "mode=client", "connect=@0", s8}}},
           2, {}});
  add_figure({"rt/put/session-router", Kind::RoundTrip, true, put_anchors});
  for (const auto& [form, extra] : {std::pair{"callback", ""}, std::pair{"fifo", "fifo=1"}}) {
    const std::string p2p = std::string("rt/query/session-p2p-") + form;
    add_row({p2p, Kind::RoundTrip, 8, {{session, {"queryable"}}, {session, with({"querier", "connect=@0"}, extra)}}, 1, {}});
    add_figure({p2p, Kind::RoundTrip, false, query_anchors});
    const std::string routed = std::string("rt/query/session-router-") + form;
    add_row({routed, Kind::RoundTrip, 8,
             {{session, {"router"}},
              {session, {"queryable", "mode=client", "connect=@0"}},
              {session, with({"querier", "mode=client", "connect=@0"}, extra)}},
             2, {}});
    add_figure({routed, Kind::RoundTrip, false, query_anchors});
  }
  for (const Anchor& a : put_anchors) add_figure({a.row, Kind::RoundTrip, true, {}});
  for (std::size_t i = 1; i < query_anchors.size(); ++i) add_figure({query_anchors[i].row, Kind::RoundTrip, false, {}});

  // Shared memory.
  for (const std::size_t size : kShmSizes) {
    const std::string s = fmt::format("size={}", size);
    const std::string name = "shm/rt/" + size_name(size);
    add_row({name, Kind::RoundTrip, size, {{session, {"pong", "shm=1"}}, {session, {"ping", "shm=1", "connect=@0", s}}}, 1, {}});
    add_figure({name, Kind::RoundTrip, true,
                size == kShmSizes.front() ? std::vector<Anchor>{} : std::vector<Anchor>{{"shm 4KiB", "shm/rt/4KiB"}}});
    const std::string tp = "shm/tp/" + size_name(size);
    add_row({tp, Kind::Throughput, size,
             {{session, {"subscriber", "shm=1"}}, {session, {"publisher", "shm=1", "connect=@0", s, ms}}}, 0, 1});
    add_figure({tp, Kind::Throughput, false, {{"tcp 1MiB", "tp/1MiB/tcp"}}});
  }
  const std::string mib = fmt::format("size={}", 1024 * 1024);
  add_row({"shm/rt/1MiB-ordinary", Kind::RoundTrip, 1024 * 1024,
           {{session, {"pong", "shm=1"}}, {session, {"ping", "shm=1", "own_shm=0", "connect=@0", mib}}}, 1, {}});
  add_figure({"shm/rt/1MiB-ordinary", Kind::RoundTrip, true, {{"shm 1MiB", "shm/rt/1MiB"}}});
  add_row({"shm/tp/1MiB-ordinary", Kind::Throughput, 1024 * 1024,
           {{session, {"subscriber", "shm=1"}}, {session, {"publisher", "shm=1", "own_shm=0", "connect=@0", mib, ms}}},
           0, 1});
  add_figure({"shm/tp/1MiB-ordinary", Kind::Throughput, false, {{"shm 1MiB", "shm/tp/1MiB"}, {"tcp 1MiB", "tp/1MiB/tcp"}}});

  plan().goals = {
      {"pub/sub 8 B peer to peer, callback, >= 1.1x ZeroMQ PUB/SUB 8 B", "tp/8B/session-p2p-callback",
       "tp/8B/zmq-pubsub", Want::AtLeast, 1.1},
      {"pub/sub 64 KiB peer to peer, callback, >= 0.8x raw TCP 64 KiB", "tp/64KiB/session-p2p-callback",
       "tp/64KiB/tcp", Want::AtLeast, 0.8},
      {"query round trip 8 B peer to peer, callback, p50 <= 1.5x raw TCP ping-pong p50",
       "rt/query/session-p2p-callback", "rt/tcp-pingpong", Want::AtMost, 1.5},
      {"through one router, pub/sub 8 B >= 1.0x NATS through its server", "tp/8B/session-router-callback",
       "tp/8B/nats", Want::AtLeast, 1.0},
      {"through one router, query round trip 8 B, callback, p50 <= 100 us", "rt/query/session-router-callback", "",
       Want::AtMost, 100.0},
      {"shared memory put -> subscriber p50 at 1 MiB <= 1.25x p50 at 4 KiB", "shm/rt/1MiB", "shm/rt/4KiB",
       Want::AtMost, 1.25},
  };
  summary(print_summary);
  return true;
}();

}  // namespace
