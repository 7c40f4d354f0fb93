// bench-session-peer: one side of a session benchmark in a process of its own (peer.hpp has the
// arguments and the lines it prints). Roles:
//   router                   a router listening on tcp/127.0.0.1:0; prints "ready <locator>"
//   subscriber size=N        a subscriber on bench/data (callback, or fifo=1: the default FIFO
//                            read by this program's main thread); prints "ready <locator|->",
//                            then "received ..."
//   publisher ms=T size=N    a publisher on bench/data (congestion control Block); waits until
//                            a subscriber matches, puts for T ms, prints "sent <n>"
//   pong                     puts every payload that arrives on bench/ping back on bench/pong
//                            from the subscriber's callback
//   ping size=N              puts on bench/ping; the callback of its subscriber on bench/pong
//                            takes the time and puts the next; prints "latency ..."
//   queryable                a queryable on bench/query answering each query inline, 8 bytes
//   querier fifo=0|1         gets on bench/query (target All); the end of each get's replies
//                            starts the next (callback: the callback's release; fifo=1: the
//                            channel read by the main thread); prints "latency ..."
// Common: mode=peer|client (peer by default), connect=<locator> (none: listen on
// tcp/127.0.0.1:0 instead), shm=1 (shared memory enabled: the transport's, with the
// publisher's and ping's payloads allocated in a shared-memory provider of this process).
// Scouting is off; the program waits for "exit" or the end of stdin, then closes its session.
#include "peer.hpp"

#include <qurel/api/bytes.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/sample.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/config/config.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/shm/memory_layout.hpp>
#include <qurel/shm/posix_shm_provider_backend.hpp>
#include <qurel/shm/shm_buf.hpp>
#include <qurel/shm/shm_provider.hpp>

#include <memory>
#include <thread>

namespace {

using namespace qurel;
using namespace qurel::bench::peer;
using namespace std::chrono_literals;

constexpr const char* kDataKey = "bench/data";
constexpr const char* kPing = "bench/ping";
constexpr const char* kPong = "bench/pong";
constexpr const char* kQuery = "bench/query";
// First payload byte of the probes that find the far side before the timed trips.
constexpr std::uint8_t kProbe = 'P';

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

template <class T>
T must(QResult<T> result, const char* what) {
  if (!result) fail(fmt::format("{}: {}", what, result.error().message()));
  return std::move(*result);
}

// The first and last byte of a payload, read where they lie (no copy).
std::pair<std::uint8_t, std::uint8_t> ends_of(const QBytes& payload) {
  std::optional<std::uint8_t> first;
  std::uint8_t last = 0;
  for (const buffers::QSlice& slice : payload.qbuf().slices()) {
    if (slice.len() == 0) continue;
    if (!first) first = slice.data()[0];
    last = slice.data()[slice.len() - 1];
  }
  return {first.value_or(0), last};
}

// The opened session and where it listens ("-" when it does not).
struct Node {
  Session session;
  std::string locator;
};

Node open_node(const Args& args, const std::string& mode) {
  const std::string connect = args.text("connect");
  const bool shm = args.number("shm") != 0;
  const std::string text = fmt::format(
      R"({{mode: "{}", listen: {{endpoints: [{}]}}, connect: {{endpoints: [{}]}},
          scouting: {{multicast: {{enabled: false}}}},
          transport: {{shared_memory: {{enabled: {}, mode: "init"}}}}}})",
      mode, connect.empty() ? "\"tcp/127.0.0.1:0\"" : "", connect.empty() ? "" : "\"" + connect + "\"",
      shm ? "true" : "false");
  auto config = must(config::Config::from_json5(text), "the configuration");
  auto locators = std::make_shared<std::vector<protocol::Locator>>();
  auto session = must(open(std::move(config),
                           [locators](const net::runtime::Runtime& runtime) -> asio::awaitable<QResult<void>> {
                             auto started = co_await runtime.start();
                             *locators = runtime.get_locators();
                             co_return started;
                           }),
                      "opening the session");
  return Node{std::move(session), locators->empty() ? std::string("-") : std::string(locators->front().as_str())};
}

Node open_role(const Args& args) { return open_node(args, args.text("mode", "peer")); }

Publisher declare_publisher(const Session& session, const char* key) {
  return must(session.declare_publisher(KeyExpr::try_from(key)).with_congestion_control(CongestionControl::Block).wait(),
              "declaring the publisher");
}

// Waits until a subscriber matches `publisher` (bounded).
void wait_matching(const Publisher& publisher) {
  auto listener = must(publisher.matching_listener().wait(), "declaring the matching listener");
  const auto deadline = Clock::now() + kBound;
  while (Clock::now() < deadline) {
    auto status = must(listener.handler().recv_for(100ms), "reading the matching status");
    if (status && status->matching) return;
  }
  fail("no subscriber matched within the bound");
}

// Payloads with a given first byte: from ordinary memory, shared by every put (a copy of a
// QBytes shares its buffer), or allocated in this process's shared memory for each put and
// written there once (its first and last byte: what the far side reads).
class Payloads {
 public:
  explicit Payloads(const Args& args) : size_(std::max<std::size_t>(args.number("size", 8), 1)) {
    if (args.number("shm") != 0 && args.number("own_shm", 1) != 0) {
      const std::size_t segment = std::max<std::size_t>(64 << 20, size_ * 16);
      auto layout = shm::MemoryLayout::try_from(segment);
      if (!layout) fail("the shared-memory layout");
      auto backend = shm::PosixShmProviderBackend::create(*layout);
      if (!backend) fail(fmt::format("the shared-memory backend: {}", backend.error().message()));
      provider_ = shm::ShmProvider::create(std::move(*backend));
    }
    for (std::uint8_t first : {kData, kLast, kProbe}) ordinary_.emplace(first, QBytes(payload_of(size_, first)));
  }
  QBytes make(std::uint8_t first) const {
    if (!provider_) return ordinary_.at(first);
    const auto deadline = Clock::now() + kBound;
    for (;;) {
      auto buffer = provider_->alloc(size_).wait();
      if (buffer) {
        auto bytes = buffer->as_mut();
        bytes.front() = first;
        bytes.back() = 0x5A;
        buffers::QBuf out;
        out.push(shm::qslice_from(std::move(*buffer).freeze()));
        return QBytes(std::move(out));
      }
      // Every chunk is still held by the far side: wait for it to let some go.
      if (Clock::now() >= deadline) fail("no shared memory came free within the bound");
      std::this_thread::yield();
    }
  }

 private:
  std::size_t size_;
  std::shared_ptr<shm::ShmProvider> provider_;
  std::map<std::uint8_t, QBytes> ordinary_;
};

int router(const Args& args) {
  Node node = open_node(args, "router");
  say("ready {}", node.locator);
  wait_for_exit();
  return 0;
}

int subscriber(const Args& args) {
  Node node = open_role(args);
  Meter meter;
  const auto key = KeyExpr::try_from(kDataKey);
  if (args.number("fifo") != 0) {
    auto sub = must(node.session.declare_subscriber(key).wait(), "declaring the subscriber");
    say("ready {}", node.locator);
    const auto deadline = Clock::now() + kBound;
    for (;;) {
      auto sample = must(sub.handler()->recv_for(100ms), "reading the channel");
      if (sample) {
        const std::uint8_t first = ends_of(sample->payload).first;
        meter.add(1, first);
        if (first == kLast) break;
      } else if (Clock::now() >= deadline) {
        break;
      }
    }
    meter.wait_and_report();
    wait_for_exit();
    return 0;
  }
  auto sub = must(node.session.declare_subscriber(key)
                      .callback([&meter](Sample sample) { meter.add(1, ends_of(sample.payload).first); })
                      .wait(),
                  "declaring the subscriber");
  say("ready {}", node.locator);
  meter.wait_and_report();
  wait_for_exit();
  return 0;
}

int publisher(const Args& args) {
  Node node = open_role(args);
  Payloads payloads(args);
  Publisher pub = declare_publisher(node.session, kDataKey);
  say("ready {}", node.locator);
  wait_matching(pub);
  send_for(std::chrono::milliseconds(args.number("ms", 2000)), [&](std::uint8_t first) {
    return pub.put(payloads.make(first)).wait().has_value();
  });
  wait_for_exit();
  return 0;
}

int pong(const Args& args) {
  Node node = open_role(args);
  Publisher back = declare_publisher(node.session, kPong);
  auto sub = must(node.session.declare_subscriber(KeyExpr::try_from(kPing))
                      .callback([&back](Sample sample) { (void)back.put(std::move(sample.payload)).wait(); })
                      .wait(),
                  "declaring the subscriber");
  say("ready {}", node.locator);
  wait_for_exit();
  return 0;
}

int ping(const Args& args) {
  Node node = open_role(args);
  Payloads payloads(args);
  Publisher pub = declare_publisher(node.session, kPing);
  bench::Completions probes;
  std::unique_ptr<PingLoop> loop;
  std::atomic<bool> timed{false};
  auto sub = must(node.session.declare_subscriber(KeyExpr::try_from(kPong))
                      .callback([&](Sample sample) {
                        const std::uint8_t first = ends_of(sample.payload).first;
                        if (first == kProbe) {
                          probes.add();
                        } else if (timed.load(std::memory_order_acquire)) {
                          loop->on_reply();
                        }
                      })
                      .wait(),
                  "declaring the subscriber");
  say("ready {}", node.locator);
  wait_matching(pub);
  // Both routes stand once a probe comes back.
  const auto deadline = Clock::now() + kBound;
  for (std::uint32_t sent = 1;; ++sent) {
    (void)pub.put(payloads.make(kProbe)).wait();
    if (probes.wait_for(1, 50ms)) break;
    if (Clock::now() >= deadline) fail("no probe came back within the bound");
  }
  loop = std::make_unique<PingLoop>(args, [&] { return pub.put(payloads.make(kData)).wait().has_value(); });
  timed.store(true, std::memory_order_release);
  loop->start();
  if (loop->wait()) loop->report();
  wait_for_exit();
  return 0;
}

int queryable(const Args& args) {
  Node node = open_role(args);
  const QBytes answer(payload_of(8, kData));
  auto q = must(node.session.declare_queryable(KeyExpr::try_from(kQuery))
                    .callback([&answer](Query query) { (void)query.reply(KeyExpr::try_from(kQuery), answer).wait(); })
                    .wait(),
                "declaring the queryable");
  say("ready {}", node.locator);
  wait_for_exit();
  return 0;
}

// Marks the end of one get's replies when the get's callback goes (its last copy).
class EndOfGet {
 public:
  explicit EndOfGet(std::function<void(bool)> ended) : ended_(std::move(ended)) {}
  EndOfGet(const EndOfGet&) = delete;
  EndOfGet& operator=(const EndOfGet&) = delete;
  ~EndOfGet() { ended_(replied_); }
  void replied() { replied_ = true; }

 private:
  std::function<void(bool)> ended_;
  bool replied_ = false;
};

int querier(const Args& args) {
  Node node = open_role(args);
  say("ready {}", node.locator);
  const QBytes request(payload_of(8, kData));
  const auto get = [&] {
    return node.session.get(kQuery).target(QueryTarget::All).payload(request).timeout(std::chrono::milliseconds(kBound));
  };
  // A get with no reply: the queryable is not known yet.
  const auto deadline = Clock::now() + kBound;
  for (;;) {
    auto replies = must(get().wait(), "issuing a get");
    bool answered = false;
    for (;;) {
      auto reply = replies.recv();
      if (!reply) break;
      answered = answered || reply->is_ok();
    }
    if (answered) break;
    if (Clock::now() >= deadline) fail("no queryable answered within the bound");
    std::this_thread::sleep_for(10ms);
  }
  if (args.number("fifo") != 0) {
    // The end of the replies is the channel closing.
    std::optional<FifoChannelHandler<Reply>> replies;
    blocking_trips(
        args,
        [&] {
          replies = must(get().wait(), "issuing a get");
          return true;
        },
        [&] {
          bool answered = false;
          for (auto reply = replies->recv(); reply; reply = replies->recv()) answered = answered || reply->is_ok();
          return answered;
        });
    wait_for_exit();
    return 0;
  }
  // Each get's end issues the next from the thread that released its callback.
  std::unique_ptr<PingLoop> loop;
  std::atomic<bool> failed{false};
  std::function<bool()> issue = [&]() -> bool {
    auto end = std::make_shared<EndOfGet>([&](bool replied) {
      if (!replied) failed.store(true);
      loop->on_reply();
    });
    return get().callback([end](Reply reply) { if (reply.is_ok()) end->replied(); }).wait().has_value();
  };
  loop = std::make_unique<PingLoop>(args, issue);
  loop->start();
  if (loop->wait()) {
    if (failed.load()) {
      say("error a get ended without a reply");
    } else {
      loop->report();
    }
  }
  wait_for_exit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run_peer(argc, argv,
                  {{"router", router},
                   {"subscriber", subscriber},
                   {"publisher", publisher},
                   {"pong", pong},
                   {"ping", ping},
                   {"queryable", queryable},
                   {"querier", querier}});
}
