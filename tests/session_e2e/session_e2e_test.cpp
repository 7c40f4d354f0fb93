// The session API between processes over TCP on 127.0.0.1: a router R, a peer P1 connected to
// R, a peer P2 connected to R and to P1, and a client C connected to R, each a
// qurel_session_node started once for the suite. Each case uses keys of its own under e2e/.
// Every wait is bounded; a node's sanitizer report fails the case that ran while it appeared,
// and the end of the suite expects every node to exit 0 on "exit".
#include <qurel/link_test/temp_dir.hpp>
#include <qurel/process_harness/node_process.hpp>
#include <qurel/test_support/child_process.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qurel::session_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using process_harness::NodeConfig;
using process_harness::NodeProcess;

// How long any one event may take.
constexpr auto kBound = 10s;
// How long a sanitized node may take to start, or to close its session and exit, on a busy
// machine (its close alone may take 10 s).
constexpr auto kStartOrExit = 30s;
// The quiet period after which "nothing more arrived" is concluded.
constexpr auto kSettle = 300ms;
constexpr auto kLease = 1s;

// One "sample <kind> <key> <payload> <thread>" event.
struct SampleLine {
  std::string kind;
  std::string key;
  std::string payload;
  std::string thread;
};

std::optional<SampleLine> parse_sample(const std::string& line) {
  std::istringstream words(line);
  std::string tag;
  SampleLine sample;
  std::string extra;
  if (!(words >> tag >> sample.kind >> sample.key >> sample.payload >> sample.thread) || tag != "sample" ||
      (words >> extra)) {
    return std::nullopt;
  }
  return sample;
}

// The samples on `key` among the node's events from line `from` on.
std::vector<SampleLine> samples(const NodeProcess& node, std::string_view key, std::size_t from = 0) {
  std::vector<SampleLine> found;
  for (std::size_t i = from; i < node.lines().size(); ++i) {
    std::optional<SampleLine> sample = parse_sample(node.lines()[i]);
    if (sample && sample->key == key) found.push_back(std::move(*sample));
  }
  return found;
}

std::vector<std::string> lines_since(const NodeProcess& node, std::size_t from) {
  return {node.lines().begin() + static_cast<std::ptrdiff_t>(std::min(from, node.lines().size())),
          node.lines().end()};
}

// Waits until `count` lines at or after line `from` satisfy `match`, each within `patience`
// of the one before (a long stream is waited for as long as it flows). Each line is looked
// at once, so a wait over thousands of lines stays linear.
bool wait_lines(NodeProcess& node, std::size_t from, const std::function<bool(const std::string&)>& match,
                std::size_t count = 1, std::chrono::milliseconds patience = kBound) {
  std::size_t next = from;
  std::size_t seen = 0;
  for (;;) {
    const std::size_t before = seen;
    const bool all = node.wait_for(
        [&](const std::vector<std::string>& lines) {
          for (; next < lines.size() && seen < count; ++next) seen += match(lines[next]) ? 1 : 0;
          return seen >= count || seen > before;
        },
        patience);
    if (seen >= count) return true;
    if (!all) return false;
  }
}

// Waits until a line equal to `line` arrives at `node` at or after line `from`.
bool wait_line(NodeProcess& node, std::size_t from, std::string_view line, std::chrono::milliseconds patience = kBound) {
  return wait_lines(node, from, [&](const std::string& l) { return l == line; }, 1, patience);
}

// Waits until `node` received `count` samples of `kind` on `key` at or after line `from`.
bool wait_sample(NodeProcess& node, std::size_t from, std::string_view kind, std::string_view key,
                 std::size_t count = 1, std::chrono::milliseconds patience = kBound) {
  return wait_lines(
      node, from,
      [&](const std::string& line) {
        const std::optional<SampleLine> sample = parse_sample(line);
        return sample && sample->key == key && sample->kind == kind;
      },
      count, patience);
}

// Commands run in order, one at a time: once the node refused an unknown command, every
// command sent before it has run.
bool commands_ran(NodeProcess& node) {
  const std::size_t from = node.lines().size();
  return node.send("barrier") && wait_line(node, from, "error unknown command: barrier");
}

// The payloads of `found`, in arrival order.
std::vector<std::string> payloads(const std::vector<SampleLine>& found) {
  std::vector<std::string> out;
  for (const SampleLine& s : found) out.push_back(s.payload);
  return out;
}

std::vector<std::string> one_to(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i));
  return out;
}

// The four nodes of the suite, with the directory of their configurations and logs.
struct Topology {
  link_test::TempDir dir;
  std::unique_ptr<NodeProcess> r;
  std::unique_ptr<NodeProcess> p1;
  std::unique_ptr<NodeProcess> p2;
  std::unique_ptr<NodeProcess> c;
  // Nodes ended by a case (killed), kept for their logs.
  std::vector<std::unique_ptr<NodeProcess>> ended;
  std::string failure;
};

NodeConfig config(std::string mode, std::vector<std::string> connect) {
  NodeConfig node;
  node.mode = std::move(mode);
  node.connect = std::move(connect);
  node.lease = std::chrono::duration_cast<std::chrono::milliseconds>(kLease);
  if (node.mode == "client") node.listen.clear();
  return node;
}

class SessionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    topology_ = std::make_unique<Topology>();
    Topology& t = *topology_;
    t.r = start("r", config("router", {}));
    if (!t.r) return;
    t.p1 = start("p1", config("peer", {t.r->locator()}));
    if (!t.p1) return;
    t.p2 = start("p2", config("peer", {t.r->locator(), t.p1->locator()}));
    if (!t.p2) return;
    t.c = start("c", config("client", {t.r->locator()}));
  }

  static void TearDownTestSuite() {
    Topology& t = *topology_;
    // P1 first: it is the one node whose configuration connects to a node that exits after it.
    for (NodeProcess* node : {t.p1.get(), t.c.get(), t.p2.get(), t.r.get()}) {
      if (node == nullptr) continue;
      EXPECT_EQ(node->close(kStartOrExit, "exit"), 0)
          << node->name() << " did not exit 0 on exit:\n" << tail(node->log()) << "\nlast events:\n" << last_events(*node);
      EXPECT_EQ(node->sanitizer_report(), "") << node->name();
    }
    topology_.reset();
  }

  void SetUp() override {
    const Topology& t = *topology_;
    ASSERT_TRUE(t.r && t.p1 && t.p2 && t.c) << "the nodes did not start: " << t.failure;
  }

  void TearDown() override {
    for (NodeProcess* node : all()) EXPECT_EQ(node->sanitizer_report(), "") << node->name();
    if (!HasFailure()) return;
    for (NodeProcess* node : all()) {
      std::cerr << "---- " << node->name() << " log:\n" << tail(node->log()) << "\n---- " << node->name()
                << " events (last 60):\n" << last_events(*node);
    }
  }

  static std::string last_events(const NodeProcess& node) {
    std::string text;
    const auto& lines = node.lines();
    for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) text += lines[i] + "\n";
    return text;
  }

  static NodeProcess& r() { return *topology_->r; }
  static NodeProcess& p1() { return *topology_->p1; }
  static NodeProcess& p2() { return *topology_->p2; }
  static NodeProcess& c() { return *topology_->c; }

  static std::vector<NodeProcess*> all() {
    Topology& t = *topology_;
    std::vector<NodeProcess*> nodes;
    for (const auto* node : {&t.r, &t.p1, &t.p2, &t.c}) {
      if (*node) nodes.push_back(node->get());
    }
    for (const auto& node : t.ended) nodes.push_back(node.get());
    return nodes;
  }

  // A node started from `node_config` and ready; null, with the reason kept, when it did not start.
  static std::unique_ptr<NodeProcess> start(const std::string& name, const NodeConfig& node_config) {
    auto node = std::make_unique<NodeProcess>(QUREL_SESSION_NODE, topology_->dir, name, node_config.to_json5());
    if (!node->process().started() || !node->wait_ready(kStartOrExit)) {
      topology_->failure += fmt::format("{} did not start: {} {}\n", name, node->process().error(), tail(node->log()));
      for (const std::string& line : node->lines()) topology_->failure += line + "\n";
      return nullptr;
    }
    return node;
  }

  // Starts a new P1 in place of the one a case killed, connected to R and to P2.
  static bool restart_p1() {
    Topology& t = *topology_;
    t.ended.push_back(std::move(t.p1));
    t.p1 = start("p1-again", config("peer", {t.r->locator(), t.p2->locator()}));
    return t.p1 != nullptr;
  }

  static std::string tail(std::string text) {
    return text.size() > 6000 ? "..." + text.substr(text.size() - 6000) : text;
  }

  // Puts fresh numbers on `key` from `from` until every one of `to` (subscribed to it) received
  // one: the routes stand.
  static bool routes_stand(NodeProcess& from, const std::vector<NodeProcess*>& to, const std::string& key) {
    const auto deadline = Clock::now() + kBound;
    for (int i = 1; Clock::now() < deadline; ++i) {
      if (!from.send(fmt::format("put {} {}", key, i))) return false;
      bool everyone = true;
      for (NodeProcess* node : to) everyone = wait_sample(*node, 0, "put", key, 1, 200ms) && everyone;
      if (everyone) return true;
    }
    return false;
  }

  // One get from `from`, awaited to its end: the lines it gave before "end", and the time it
  // took. Nothing when it did not end in time.
  struct GetResult {
    std::vector<std::string> replies;
    Clock::duration took{};
  };
  static std::optional<GetResult> get(NodeProcess& from, const std::string& args) {
    const std::size_t mark = from.lines().size();
    const auto sent = Clock::now();
    if (!from.send("get " + args) || !wait_line(from, mark, "end")) return std::nullopt;
    GetResult result{.replies = {}, .took = Clock::now() - sent};
    for (const std::string& line : lines_since(from, mark)) {
      if (line == "end") break;
      if (line.starts_with("reply ") || line.starts_with("reply-err ")) result.replies.push_back(line);
    }
    return result;
  }

  static std::unique_ptr<Topology> topology_;
};

std::unique_ptr<Topology> SessionE2E::topology_;

// Every sample line of `node` names a worker of the pool that reads the sockets.
void expect_rx_threads(const NodeProcess& node, std::string_view key_prefix) {
  for (const std::string& line : node.lines()) {
    std::optional<SampleLine> sample = parse_sample(line);
    if (!sample || !sample->key.starts_with(key_prefix)) continue;
    EXPECT_TRUE(sample->thread.starts_with("rx-")) << node.name() << ": " << line;
  }
}

TEST_F(SessionE2E, PutsAndADeleteReachEverySubscriberOnceInOrderOnTheThreadThatReadTheSocket) {
  // P1 to C (through the router), to P2 (linked to P1 directly and through the router) and to
  // R, which reads them from a link it accepted.
  ASSERT_TRUE(c().send("sub e2e/ps/**"));
  ASSERT_TRUE(p2().send("sub e2e/ps/**"));
  ASSERT_TRUE(r().send("sub e2e/ps/**"));
  ASSERT_TRUE(routes_stand(p1(), {&c(), &p2(), &r()}, "e2e/ps/warm"));
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(p1().send(fmt::format("put e2e/ps/seq {}", i)));
  ASSERT_TRUE(p1().send("del e2e/ps/seq"));
  for (NodeProcess* node : {&c(), &p2(), &r()}) {
    ASSERT_TRUE(wait_sample(*node, 0, "delete", "e2e/ps/seq")) << node->name();
    node->settle(kSettle);
    const std::vector<SampleLine> seq = samples(*node, "e2e/ps/seq");
    ASSERT_FALSE(seq.empty());
    std::vector<SampleLine> puts(seq.begin(), seq.end() - 1);
    EXPECT_EQ(payloads(puts), one_to(1000)) << node->name();
    EXPECT_TRUE(std::all_of(puts.begin(), puts.end(), [](const SampleLine& s) { return s.kind == "put"; }));
    EXPECT_EQ(seq.back().kind, "delete") << node->name();
    EXPECT_EQ(seq.back().payload, "\"\"") << node->name();
    // The warm-up puts, too, came once each.
    const std::vector<std::string> warm = payloads(samples(*node, "e2e/ps/warm"));
    EXPECT_EQ(std::set<std::string>(warm.begin(), warm.end()).size(), warm.size()) << node->name();
    expect_rx_threads(*node, "e2e/ps/");
  }

  // C's puts reach P1's and P2's subscribers once each, and R's (which accepted C's link).
  ASSERT_TRUE(p1().send("sub e2e/pc/**"));
  ASSERT_TRUE(p2().send("sub e2e/pc/**"));
  ASSERT_TRUE(r().send("sub e2e/pc/**"));
  ASSERT_TRUE(routes_stand(c(), {&p1(), &p2(), &r()}, "e2e/pc/warm"));
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(c().send(fmt::format("put e2e/pc/seq {}", i)));
  for (NodeProcess* node : {&p1(), &p2(), &r()}) {
    ASSERT_TRUE(wait_sample(*node, 0, "put", "e2e/pc/seq", 100)) << node->name();
    node->settle(kSettle);
    EXPECT_EQ(payloads(samples(*node, "e2e/pc/seq")), one_to(100)) << node->name();
    const std::vector<std::string> warm = payloads(samples(*node, "e2e/pc/warm"));
    EXPECT_EQ(std::set<std::string>(warm.begin(), warm.end()).size(), warm.size()) << node->name();
    expect_rx_threads(*node, "e2e/pc/");
  }
}

TEST_F(SessionE2E, GetsConsolidateRepliesByTimestampAndAHeldQueryTimesOut) {
  // P2 newer on a, P1 newer on b and c.
  ASSERT_TRUE(p1().send("qable e2e/q/** e2e/q/a@1000=P1 e2e/q/b@3000=P1 e2e/q/c@2000=P1"));
  ASSERT_TRUE(p2().send("qable e2e/q/** e2e/q/a@3000=P2 e2e/q/b@1000=P2 e2e/q/c@1000=P2"));
  // Both queryables are known to the router once one get gathers all six replies.
  const auto deadline = Clock::now() + kBound;
  std::optional<GetResult> every;
  do {
    every = get(c(), "e2e/q/** all none");
    ASSERT_TRUE(every) << "a get did not end";
  } while (every->replies.size() < 6 && Clock::now() < deadline);
  std::vector<std::string> replies = every->replies;
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{"reply e2e/q/a P1", "reply e2e/q/a P2", "reply e2e/q/b P1",
                                               "reply e2e/q/b P2", "reply e2e/q/c P1", "reply e2e/q/c P2"}));

  const struct {
    std::string args;
    std::vector<std::string> replies;
  } cases[] = {
      {"e2e/q/** all", {"reply e2e/q/a P2", "reply e2e/q/b P1", "reply e2e/q/c P1"}},
      {"e2e/q/** all latest", {"reply e2e/q/a P2", "reply e2e/q/b P1", "reply e2e/q/c P1"}},
      {"e2e/q/** all none",
       {"reply e2e/q/a P1", "reply e2e/q/a P2", "reply e2e/q/b P1", "reply e2e/q/b P2", "reply e2e/q/c P1",
        "reply e2e/q/c P2"}},
  };
  for (const auto& test : cases) {
    const std::optional<GetResult> result = get(c(), test.args);
    ASSERT_TRUE(result) << test.args;
    std::vector<std::string> sorted = result->replies;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, test.replies) << test.args;
  }
  // Exactly one end each, and nothing after the last.
  const std::size_t ends = c().count("end");
  c().settle(kSettle);
  EXPECT_EQ(c().count("end"), ends);

  // A query held unanswered: one "Timeout" error reply, then the end, after the get's timeout.
  ASSERT_TRUE(p1().send("qable e2e/h/** hold"));
  std::optional<GetResult> held;
  const auto held_deadline = Clock::now() + kBound;
  do {
    held = get(c(), "e2e/h/x all none 500");
    ASSERT_TRUE(held) << "a get on the held queryable did not end";
  } while (held->replies.empty() && Clock::now() < held_deadline);
  EXPECT_EQ(held->replies, (std::vector<std::string>{"reply-err Timeout"}));
  EXPECT_GE(held->took, 500ms);
  const std::size_t held_ends = c().count("end");
  c().settle(kSettle);
  EXPECT_EQ(c().count("end"), held_ends);
  EXPECT_EQ(c().count("reply-err Timeout"), 1u);
}

TEST_F(SessionE2E, TokensAreSeenDeclaredUndeclaredAndGoneWithAKilledPeer) {
  const std::size_t p2_from = p2().lines().size();
  const std::size_t c_from = c().lines().size();
  ASSERT_TRUE(p2().send("lsub e2e/alive/**"));
  ASSERT_TRUE(commands_ran(p2()));
  ASSERT_TRUE(p1().send("token e2e/alive/P1"));
  ASSERT_TRUE(wait_sample(p2(), p2_from, "put", "e2e/alive/P1"));

  // C's subscriber, declared afterwards, learns of it from its history; C's get lists it.
  ASSERT_TRUE(c().send("lsub e2e/alive/** history"));
  ASSERT_TRUE(wait_sample(c(), c_from, "put", "e2e/alive/P1"));
  const std::size_t lget_from = c().lines().size();
  ASSERT_TRUE(c().send("lget e2e/alive/**"));
  ASSERT_TRUE(wait_line(c(), lget_from, "end"));
  std::vector<std::string> listed;
  for (const std::string& line : lines_since(c(), lget_from)) {
    if (line.starts_with("reply")) listed.push_back(line);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"reply e2e/alive/P1 \"\""}));

  // Undeclared: a Delete at both, each looked for from its own first line of this case.
  ASSERT_TRUE(p1().send("untoken e2e/alive/P1"));
  for (auto [node, from] : {std::pair{&c(), c_from}, std::pair{&p2(), p2_from}}) {
    ASSERT_TRUE(wait_sample(*node, from, "delete", "e2e/alive/P1")) << node->name();
  }

  // Declared again, then P1 killed: a Delete at both within the lease and a margin.
  const std::size_t p2_again = p2().lines().size();
  const std::size_t c_again = c().lines().size();
  ASSERT_TRUE(p1().send("token e2e/alive/P1"));
  ASSERT_TRUE(wait_sample(p2(), p2_again, "put", "e2e/alive/P1"));
  ASSERT_TRUE(wait_sample(c(), c_again, "put", "e2e/alive/P1"));
  p1().process().kill_now();
  const auto killed = Clock::now();
  for (auto [node, from] : {std::pair{&c(), c_again}, std::pair{&p2(), p2_again}}) {
    EXPECT_TRUE(wait_sample(*node, from, "delete", "e2e/alive/P1")) << node->name();
    EXPECT_LT(Clock::now() - killed, kLease + 2s) << node->name();
  }
  ASSERT_TRUE(restart_p1());

  // P2's subscriber (no history) heard each change live, once: what a message told, on a
  // socket reader's thread; the killed P1's end on the thread that noticed its link go (the
  // reader at the end of the stream, or the network pool when a failed write noticed first).
  const std::vector<SampleLine> heard = samples(p2(), "e2e/alive/P1", p2_from);
  std::vector<std::string> kinds;
  for (const SampleLine& s : heard) kinds.push_back(s.kind);
  ASSERT_EQ(kinds, (std::vector<std::string>{"put", "delete", "put", "delete"}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(heard[i].thread.starts_with("rx-")) << heard[i].thread;
  EXPECT_TRUE(heard[3].thread.starts_with("rx-") || heard[3].thread.starts_with("net-")) << heard[3].thread;
}

TEST_F(SessionE2E, MatchingListenersFollowRemoteSubscribers) {
  // C's publisher and P2's subscriber.
  ASSERT_TRUE(c().send("pub e2e/m/x"));
  ASSERT_TRUE(c().send("match e2e/m/x"));
  ASSERT_TRUE(commands_ran(c()));
  const std::size_t c_from = c().lines().size();
  ASSERT_TRUE(p2().send("sub e2e/m/**"));
  ASSERT_TRUE(wait_line(c(), c_from, "matching true"));
  ASSERT_TRUE(p2().send("unsub e2e/m/**"));
  ASSERT_TRUE(wait_line(c(), c_from, "matching false"));

  // P1's publisher (P1 started anew after the kill) and C's subscriber, through the router.
  ASSERT_TRUE(p1().send("pub e2e/n/x"));
  ASSERT_TRUE(p1().send("match e2e/n/x"));
  ASSERT_TRUE(commands_ran(p1()));
  const std::size_t p1_from = p1().lines().size();
  ASSERT_TRUE(c().send("sub e2e/n/**"));
  ASSERT_TRUE(wait_line(p1(), p1_from, "matching true"));

  c().settle(kSettle);
  p1().settle(kSettle);
  auto statuses = [](const NodeProcess& node, std::size_t from) {
    std::vector<std::string> found;
    for (const std::string& line : lines_since(node, from)) {
      if (line.starts_with("matching ")) found.push_back(line);
    }
    return found;
  };
  EXPECT_EQ(statuses(c(), c_from), (std::vector<std::string>{"matching true", "matching false"}));
  EXPECT_EQ(statuses(p1(), p1_from), (std::vector<std::string>{"matching true"}));
}

TEST_F(SessionE2E, AMalformedCommandIsRefusedAndTheNodeGoesOn) {
  const struct {
    std::string command;
    std::string error;
  } cases[] = {
      {"fly e2e/x", "error unknown command: fly"},
      {"sub", "error sub takes <key>"},
      {"sub e2e//x", "error "},
      {"put e2e/err/x seven", "error put needs a decimal sequence number, not seven"},
      {"unsub e2e/err/never", "error no subscriber on e2e/err/never"},
      {"untoken e2e/err/never", "error no token on e2e/err/never"},
      {"match e2e/err/x", "error no publisher on e2e/err/x"},
      {"get e2e/err/x sideways", "error get takes <selector> [all] [none|latest] [timeout_ms], not sideways"},
      {"qable e2e/err/** e2e/err/a@soon", "error a reply is <key>[@<ntp64>][=<payload>], not e2e/err/a@soon"},
      {"lsub e2e/err/** forever", "error lsub takes <key> [history], not forever"},
      {"exit now", "error exit takes no argument"},
  };
  for (const auto& test : cases) {
    const std::size_t from = c().lines().size();
    ASSERT_TRUE(c().send(test.command));
    ASSERT_TRUE(c().wait_for([&](const std::vector<std::string>& lines) { return lines.size() > from; }, kBound))
        << test.command;
    EXPECT_TRUE(c().lines()[from].starts_with(test.error)) << test.command << " gave " << c().lines()[from];
  }
  // Still serving: a liveliness get of nothing ends with no reply.
  const std::size_t from = c().lines().size();
  ASSERT_TRUE(c().send("lget e2e/err/**"));
  ASSERT_TRUE(wait_line(c(), from, "end"));
  EXPECT_EQ(lines_since(c(), from), (std::vector<std::string>{"end"}));
}

// A node that cannot open says why and exits non-zero.
TEST(SessionNodeOpening, AnOpeningErrorIsPrintedAndTheNodeExitsNonZero) {
  link_test::TempDir dir;
  // A port of this process, which the node cannot listen on.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  NodeConfig busy;
  busy.listen = {fmt::format("tcp/127.0.0.1:{}", ntohs(address.sin_port))};

  const struct {
    std::string name;
    std::string json5;
  } cases[] = {
      {"broken", "{ mode: 'peer', "},
      {"unknown-mode", "{ mode: 'emperor' }"},
      {"port-taken", busy.to_json5()},
  };
  for (const auto& test : cases) {
    NodeProcess node(QUREL_SESSION_NODE, dir, test.name, test.json5);
    ASSERT_TRUE(node.process().started()) << node.process().error();
    EXPECT_FALSE(node.wait_ready(kStartOrExit)) << test.name;
    ASSERT_FALSE(node.lines().empty()) << test.name;
    EXPECT_TRUE(node.lines().front().starts_with("error ")) << test.name << ": " << node.lines().front();
    const int status = node.process().wait_exit();
    EXPECT_NE(status, 0) << test.name;
    EXPECT_LT(status, 128) << test.name << " ended by a signal";
    EXPECT_EQ(node.sanitizer_report(), "") << test.name;
  }
  ::close(taken);

  // A configuration file that is not there.
  test_support::ChildProcess missing(QUREL_SESSION_NODE, {(dir.path() / "absent.json5").string()});
  ASSERT_TRUE(missing.started());
  const std::optional<std::string> said = missing.read_line(kStartOrExit);
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->starts_with("error ")) << *said;
  EXPECT_EQ(missing.wait_exit(), 1);
}

}  // namespace
}  // namespace qurel::session_e2e
