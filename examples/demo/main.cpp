// The demo: two nodes of the stack talking over TCP on 127.0.0.1. `velko-demo` opens node A and
// starts node B as a child process (the same executable, "node-b" and A's locator as its
// arguments). B subscribes to demo/robot/**, answers gets on demo/robot/status, announces its
// liveliness token and watches everyone's; A publishes telemetry, asks B for its status, lists
// who is alive, then ends B. Each node prints what it sees; B's lines arrive prefixed "B: ".
// Every wait is bounded; a failure prints its cause and the exit status is non-zero.
#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/liveliness.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/result/result.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// How long any one step may wait for the other node.
constexpr auto kBound = 10s;

constexpr std::string_view kTelemetry = "demo/robot/telemetry";
constexpr std::string_view kStatus = "demo/robot/status";
constexpr std::string_view kStatusReply = "battery 87%, arm parked";
constexpr int kSamples = 5;

// Node A: a peer listening on loopback only, scouting and shared memory off.
constexpr std::string_view kNodeAConfig = R"({
  mode: "peer",
  listen: { endpoints: ["tcp/127.0.0.1:0"] },
  scouting: { multicast: { enabled: false } },
  transport: { shared_memory: { enabled: false } },
})";

qurel::QResult<int> parse_port(int candidate) {
  if (candidate <= 0 || candidate > 65535) {
    return std::unexpected(QERR("port {} is out of range", candidate));
  }
  return candidate;
}

qurel::QResult<int> configured_port(int candidate) {
  int port = QTRY(parse_port(candidate));
  return port;
}

qurel::QResult<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(QERR("cannot open the configuration file {}", path));
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string text_of(const qurel::QBytes& bytes) {
  auto contiguous = bytes.to_bytes();
  auto span = contiguous.bytes();
  return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

// One line to stdout from any thread (the nodes' callbacks print too).
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- node B

int run_node_b(std::string_view locator, bool hold) {
  // B must not outlive A, whatever way A ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  say("node B started (pid {})", getpid());

  auto config = qurel::config::Config::from_json5(fmt::format(
      R"({{mode: "peer", listen: {{endpoints: []}}, connect: {{endpoints: ["{}"]}},
          scouting: {{multicast: {{enabled: false}}}}, transport: {{shared_memory: {{enabled: false}}}}}})",
      locator));
  if (!config) {
    say("cannot read its configuration: {}", config.error().message());
    return 1;
  }
  auto session = qurel::open(std::move(*config));
  if (!session) {
    say("cannot open its session: {}", session.error().message());
    return 1;
  }
  say("connected to {}", locator);

  auto queryable = session->declare_queryable(qurel::KeyExpr::try_from(kStatus))
                       .callback([](qurel::Query query) {
                         say("answering a get on {}", query.key_expr());
                         auto sent = query.reply(qurel::KeyExpr::try_from(kStatus), kStatusReply).wait();
                         if (!sent) say("cannot reply: {}", sent.error().message());
                       })
                       .wait();
  auto token = session->liveliness().declare_token(qurel::KeyExpr::try_from("demo/alive/B")).wait();
  auto alive = session->liveliness()
                   .declare_subscriber(qurel::KeyExpr::try_from("demo/alive/**"))
                   .history(true)
                   .callback([](qurel::Sample sample) { say("alive: {} {}", sample.kind, sample.key_expr); })
                   .wait();
  if (!queryable || !token || !alive) {
    const auto& error = !queryable ? queryable.error() : !token ? token.error() : alive.error();
    say("cannot declare: {}", error.message());
    return 1;
  }

  std::string line;
  if (hold) {
    // Shows a failure on purpose: B stops before subscribing until told to go on.
    say("holding before its subscription");
    if (!std::getline(std::cin, line)) return 1;
  }
  // Declared last: A waits for this subscription, and by then B's other declarations reached it.
  auto subscriber = session->declare_subscriber(qurel::KeyExpr::try_from("demo/robot/**"))
                        .callback([](qurel::Sample sample) {
                          if (sample.kind == qurel::SampleKind::Put) {
                            say("received Put {}: {}", sample.key_expr, text_of(sample.payload));
                          } else {
                            say("received Delete {}", sample.key_expr);
                          }
                        })
                        .wait();
  if (!subscriber) {
    say("cannot subscribe: {}", subscriber.error().message());
    return 1;
  }
  say("ready");

  // A ends B with "quit"; the end of the input (A is gone) ends it too.
  while (std::getline(std::cin, line) && line != "quit") {
  }
  auto closed = session->close().wait();
  if (!closed) {
    say("cannot close its session: {}", closed.error().message());
    return 1;
  }
  say("closed");
  return 0;
}

// ---------------------------------------------------------------- node A's side of B

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("node B exited with status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("node B was killed by signal {}", WTERMSIG(status));
  return "node B ended";
}

// Node B as A's child: its output is read on a thread of its own and printed with the prefix
// "B: "; its input takes A's commands. Dropping it kills B unless B has ended, then reaps it.
class NodeB {
 public:
  static qurel::QResult<std::unique_ptr<NodeB>> spawn(const std::string& locator, bool hold) {
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(QERR("cannot make a pipe: errno {}", errno));
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return std::unexpected(QERR("cannot make a pipe: errno {}", errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::string self = "/proc/self/exe";
    std::string role = "node-b";
    std::string target = locator;
    std::string hold_arg = "hold";
    std::vector<char*> argv{self.data(), role.data(), target.data()};
    if (hold) argv.push_back(hold_arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
      close(in[1]);
      close(out[0]);
      return std::unexpected(QERR("cannot start node B: errno {}", spawned));
    }
    return std::unique_ptr<NodeB>(new NodeB(pid, out[0], in[1]));
  }

  NodeB(const NodeB&) = delete;
  NodeB& operator=(const NodeB&) = delete;

  ~NodeB() {
    {
      std::lock_guard lock(mutex_);
      if (!reaped_) kill(pid_, SIGKILL);
    }
    if (input_ >= 0) close(input_);
    reader_.join();
    close(output_);
  }

  // Waits until B prints a line equal to `line`. Errors: B ended first; the bound passed.
  qurel::QResult<void> wait_for_line(std::string_view line) {
    std::unique_lock lock(mutex_);
    bool seen = changed_.wait_for(lock, kBound, [&] {
      return reaped_ || std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
    if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return {};
    if (!seen) return std::unexpected(QERR("node B did not print \"{}\" within {} s", line, kBound.count()));
    return std::unexpected(QERR("{} before it printed \"{}\"", describe_status(status_), line));
  }

  // The cause when B has ended, none while it runs.
  std::optional<std::string> ended() {
    std::lock_guard lock(mutex_);
    if (!reaped_) return std::nullopt;
    return describe_status(status_);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Tells B to quit and waits for its end. Errors: B did not end within the bound, or ended
  // otherwise than with status 0.
  qurel::QResult<void> quit() {
    constexpr std::string_view command = "quit\n";
    if (write(input_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
      return std::unexpected(QERR("cannot tell node B to quit: errno {}", errno));
    }
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kBound, [&] { return reaped_; })) {
      return std::unexpected(QERR("node B did not end within {} s", kBound.count()));
    }
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
      return std::unexpected(QERR("{}", describe_status(status_)));
    }
    return {};
  }

 private:
  NodeB(pid_t pid, int output, int input) : pid_(pid), output_(output), input_(input) {
    reader_ = std::thread([this] { read_until_end(); });
  }

  void read_until_end() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(output_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        add_line(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    if (!pending.empty()) add_line(pending);
    // Wait without reaping first, so that the kill in the destructor never reaches a pid
    // that was reaped and reused.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
    changed_.notify_all();
  }

  void add_line(std::string line) {
    say("B: {}", line);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }

  pid_t pid_;
  int output_;
  int input_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool reaped_ = false;
  int status_ = 0;
};

// ---------------------------------------------------------------- node A

qurel::QResult<void> fail_if(bool failed, std::string_view what) {
  if (failed) return std::unexpected(QERR("{}", what));
  return {};
}

qurel::QResult<void> exchange(const qurel::Session& session, NodeB& node_b, const qurel::Publisher& publisher,
                              const qurel::MatchingListener& matching, qurel::LivelinessToken token);

// Node A: opens its session, starts B, runs the exchange. Returns the first failure's cause.
qurel::QResult<void> run_node_a(bool hold) {
  auto config = QTRY(qurel::config::Config::from_json5(kNodeAConfig));
  auto locators = std::make_shared<std::vector<qurel::protocol::Locator>>();
  auto session = QTRY(qurel::open(
      std::move(config),
      [locators](const qurel::net::runtime::Runtime& runtime) -> qurel::asio::awaitable<qurel::QResult<void>> {
        auto started = co_await runtime.start();
        *locators = runtime.get_locators();
        co_return started;
      }));
  QTRY(fail_if(locators->empty(), "node A listens on nothing"));
  const std::string locator(locators->front().as_str());
  say("node A listens on {}", locator);

  auto token = QTRY(session.liveliness().declare_token(qurel::KeyExpr::try_from("demo/alive/A")).wait());
  auto publisher = QTRY(session.declare_publisher(qurel::KeyExpr::try_from(kTelemetry)).wait());
  auto matching = QTRY(publisher.matching_listener().wait());

  auto b = QTRY(NodeB::spawn(locator, hold));
  auto exchanged = exchange(session, *b, publisher, matching, std::move(token));
  if (!exchanged) {
    // A step that timed out or came back empty because B died says so.
    auto cause = b->ended();
    if (cause && !exchanged.error().message().starts_with("node B was")) {
      return std::unexpected(QERR("{} ({})", exchanged.error().message(), *cause));
    }
    return exchanged;
  }
  QTRY(session.close().wait());
  return {};
}

// The exchange once B runs. Returns the first failure's cause.
qurel::QResult<void> exchange(const qurel::Session& session, NodeB& node_b, const qurel::Publisher& publisher,
                              const qurel::MatchingListener& matching, qurel::LivelinessToken token) {
  NodeB* b = &node_b;
  // B's subscription reaches A: the matching listener reports it.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    auto status = QTRY(matching.handler().recv_for(100ms));
    if (status && status->matching) break;
    if (auto cause = b->ended()) return std::unexpected(QERR("{} before it subscribed", *cause));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(QERR("no subscriber on {} within {} s", kTelemetry, kBound.count()));
    }
  }
  say("node B subscribes to {}", kTelemetry);

  for (int i = 1; i <= kSamples; ++i) {
    QTRY(publisher.put(fmt::format("sample {}", i)).wait());
  }
  QTRY(session.delete_(qurel::KeyExpr::try_from(kTelemetry)).wait());
  say("published {} samples and a delete on {}", kSamples, kTelemetry);
  const std::string delete_line = fmt::format("received Delete {}", kTelemetry);
  QTRY(b->wait_for_line(delete_line));
  std::vector<std::string> expected;
  for (int i = 1; i <= kSamples; ++i) expected.push_back(fmt::format("received Put {}: sample {}", kTelemetry, i));
  expected.push_back(delete_line);
  std::vector<std::string> received;
  for (auto& line : b->lines()) {
    if (line.starts_with("received ")) received.push_back(line);
  }
  QTRY(fail_if(received != expected, "node B did not receive the samples and the delete in order"));

  auto replies = QTRY(session.get(kStatus).timeout(kBound).wait());
  bool answered = false;
  for (auto reply = replies.recv(); reply; reply = replies.recv()) {
    if (const auto* sample = reply->ok()) {
      say("get {}: {} = \"{}\"", kStatus, sample->key_expr, text_of(sample->payload));
      answered = answered || text_of(sample->payload) == kStatusReply;
    } else {
      say("get {}: error \"{}\"", kStatus, text_of(reply->err()->payload));
    }
  }
  QTRY(fail_if(!answered, "node B did not answer the get"));

  auto alive = QTRY(session.liveliness().get(qurel::KeyExpr::try_from("demo/alive/**")).timeout(kBound).wait());
  bool listed = false;
  for (auto reply = alive.recv(); reply; reply = alive.recv()) {
    if (const auto* sample = reply->ok()) {
      say("alive: {}", sample->key_expr);
      listed = listed || sample->key_expr.as_str() == "demo/alive/B";
    } else {
      say("liveliness get: error \"{}\"", text_of(reply->err()->payload));
    }
  }
  QTRY(fail_if(!listed, "the liveliness get did not list demo/alive/B"));

  QTRY(b->wait_for_line("alive: Put demo/alive/A"));
  QTRY(std::move(token).undeclare());
  say("withdrew demo/alive/A");
  QTRY(b->wait_for_line("alive: Delete demo/alive/A"));

  return b->quit();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 3 && std::string_view(argv[1]) == "node-b") {
    return run_node_b(argv[2], argc >= 4 && std::string_view(argv[3]) == "hold");
  }
  bool hold = argc >= 2 && std::string_view(argv[1]) == "--hold-b";
  const char* config_file = argc >= (hold ? 3 : 2) ? argv[hold ? 2 : 1] : nullptr;

  std::printf("velko native core demo\n\n");

  std::printf("1. Errors carry their message, source location and cause:\n");
  auto bad = configured_port(70000);
  auto wrapped = QERR("cannot listen").with_cause(bad.error());
  std::printf("   %s\n\n", wrapped.to_string().c_str());

  std::printf("2. Logging per module, filtered by SPDLOG_LEVEL (try SPDLOG_LEVEL=debug):\n");
  {
    qurel::log::Span span("demo", {{"step", "2"}});
    QLOG(info, "velko::demo", "an info line inside a span");
    QLOG(debug, "velko::demo", "a debug line, shown only when enabled");
  }
  qurel::log::flush_all();

  std::printf("\n3. A configuration tree is read from JSON5 (%s):\n",
              config_file ? config_file : "node A's; pass a file to read another");
  std::string text(kNodeAConfig);
  if (config_file) {
    auto file = read_file(config_file);
    if (!file) {
      std::printf("   %s\n", file.error().message().c_str());
      return 1;
    }
    text = std::move(*file);
  }
  auto config = qurel::config::Config::from_json5(text);
  if (!config) {
    std::printf("   %s\n", config.error().to_string().c_str());
    return 1;
  }
  auto expanded = config->expanded();
  std::printf("   mode %s, node id %s\n", fmt::format("{}", expanded.mode()).c_str(),
              fmt::format("{}", expanded.id()).c_str());
  std::printf("   listen/endpoints = %s\n", config->get_json("listen/endpoints").value_or("?").c_str());
  auto broken = qurel::config::Config::from_json5("{ mode: \"peer\",\n  transport: { unicast: { lowlatency: 3 } } }");
  std::printf("   a broken text is refused with its place: %s\n",
              broken ? "(accepted?)" : broken.error().message().c_str());

  std::printf("\n4. Two nodes over TCP on 127.0.0.1 (B's lines start with \"B: \"):\n");
  auto ran = run_node_a(hold);
  qurel::log::flush_all();
  if (!ran) {
    std::printf("failed: %s\n", ran.error().message().c_str());
    return 1;
  }
  std::printf("\ndone.\n");
  return 0;
}
