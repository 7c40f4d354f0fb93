// What the session adds to a put and to a delivery, each row against a baseline of the same run.
//  - Local delivery: a put of 8 B through a declared session-local publisher (id-only wire
//    expression, the resource's precomputed subscriber list) to 1 and to 3 counting callbacks,
//    against calling the same callbacks directly with a prebuilt Sample; and a session-level put
//    on a key with no declaration (suffix matching, the key text copied into the owned wire
//    expression) to 1 callback, against the same direct call.
//  - Consume path: a put through a declared publisher with no local subscriber, so that the
//    session hands the message to the recording face for routing to consume, against one
//    virtual call of that face's send_push with a prebuilt Push (both record the message: the
//    difference is the session's share).
//  - Received data with 100 subscribers (one of which matches): routing's delivery of a Push
//    to the session with an id-only wire expression (the resource's precomputed list) and with
//    the whole key as suffix (a key-expression test per subscriber), each against one
//    keyexpr::intersects loop over the 100 keys. The session rows also copy a prebuilt Push per
//    delivery (the payload slice is shared), as routing hands the session a message it owns.
//  - Remote: two runtimes of this process over TCP loopback; bursts of 4096 puts of 8 B (Block,
//    reliable) through a declared publisher to a subscriber callback of the other runtime,
//    against the same bursts of the same message through two transport managers of this
//    process (support/managed_path.hpp): what the session and routing add to the transport.
//    QUREL_BENCH_REMOTE_ITERATIONS=n fixes both rows' iteration count (for perf stat).
//  - Gets: a session-local get (default consolidation) answered inline by a queryable of the
//    same session, with the FIFO and with a callback, against a put to a local subscriber whose
//    callback puts back to a second local subscriber (the same two deliveries without the
//    query's state, consolidation and final); and, over TCP loopback, the round trip of an 8 B
//    get answered inline by a queryable of the other runtime against the 8 B round trip of two
//    transport managers whose far side echoes (QUREL_BENCH_REMOTE_ITERATIONS applies too).
// Counter allocs_per_put (local rows): operator new calls per put or delivery, every thread
// of the process counted (the local rows run on the benchmark's thread alone).
#include "support/managed_path.hpp"
#include "support/ratio.hpp"

#include <qurel/api/internal/session_access.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/query.hpp>
#include <qurel/api/queryable.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/config/config.hpp>
#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/message/push.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/test_support/allocation_counter.hpp>
#include <qurel/transport_test/messages.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace {

using namespace qurel;
using namespace qurel::bench;

constexpr std::uint32_t kBurst = 4096;
constexpr int kSubscribers = 100;

QBytes payload8() { return QBytes(std::string_view("12345678")); }

Callback<Sample> counting(std::uint64_t& count) {
  return Callback<Sample>::from([&count](Sample sample) {
    benchmark::DoNotOptimize(sample.payload);
    ++count;
  });
}

Subscriber subscribe(const Session& s, std::string_view key, Callback<Sample> callback) {
  QResult<Subscriber> sub = s.declare_subscriber(KeyExpr::try_from(key)).callback(std::move(callback)).wait();
  require(sub.has_value(), "a subscriber");
  return std::move(*sub);
}

Publisher publisher(const Session& s, std::string_view key, Locality destination,
                    CongestionControl cc = CongestionControl::Drop) {
  QResult<Publisher> p =
      s.declare_publisher(KeyExpr::try_from(key)).allowed_destination(destination).with_congestion_control(cc).wait();
  require(p.has_value(), "a publisher");
  return std::move(*p);
}

// Sets allocs_per_put from the count taken before the loop.
void report_allocations(benchmark::State& state, std::size_t before, std::uint64_t per_iteration = 1) {
  const double puts = static_cast<double>(state.iterations()) * static_cast<double>(per_iteration);
  state.counters["allocs_per_put"] =
      static_cast<double>(qurel::test_support::allocation_count() - before) / (puts > 0 ? puts : 1);
}

// ---------------------------------------------------------------------------------------------
// Local delivery

void local_put(benchmark::State& state, int callbacks) {
  Session s = Session::init(std::make_shared<api::testing::FakeRuntime>());
  std::uint64_t count = 0;
  std::vector<Subscriber> subs;
  for (int i = 0; i < callbacks; ++i) subs.push_back(subscribe(s, "bench/local", counting(count)));
  // Declared after the subscribers: its resource lists them.
  Publisher p = publisher(s, "bench/local", Locality::SessionLocal);
  const QBytes payload = payload8();
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    if (!p.put(QBytes(payload)).wait()) {
      state.SkipWithError("put failed");
      return;
    }
  }
  report_allocations(state, before);
  require(count == static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(callbacks), "every put delivered");
}

void session_put_undeclared(benchmark::State& state) {
  Session s = Session::init(std::make_shared<api::testing::FakeRuntime>());
  std::uint64_t count = 0;
  Subscriber sub = subscribe(s, "bench/undeclared", counting(count));
  const KeyExpr key = KeyExpr::try_from("bench/undeclared").value();
  const QBytes payload = payload8();
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    if (!s.put(key, QBytes(payload)).allowed_destination(Locality::SessionLocal).wait()) {
      state.SkipWithError("put failed");
      return;
    }
  }
  report_allocations(state, before);
  require(count == static_cast<std::uint64_t>(state.iterations()), "every put delivered");
}

void direct_callbacks(benchmark::State& state, int callbacks) {
  std::uint64_t count = 0;
  std::vector<Callback<Sample>> all;
  for (int i = 0; i < callbacks; ++i) all.push_back(counting(count));
  const Sample prebuilt{.key_expr = KeyExpr::try_from("bench/local").value(), .payload = payload8()};
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    for (const auto& callback : all) callback.call(prebuilt);
  }
  report_allocations(state, before);
  require(count == static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(callbacks), "every call counted");
}

// ---------------------------------------------------------------------------------------------
// The consume path through the recording face (it keeps every message: the iteration count is
// fixed so that memory stays bounded)

constexpr benchmark::IterationCount kRecorded = 200000;

void consume_put(benchmark::State& state) {
  auto runtime = std::make_shared<api::testing::FakeRuntime>();
  Session s = Session::init(runtime);
  Publisher p = publisher(s, "bench/remote", Locality::Any);
  const QBytes payload = payload8();
  const std::size_t recorded = runtime->faces().at(0).face->size();
  for (auto _ : state) {
    if (!p.put(QBytes(payload)).wait()) {
      state.SkipWithError("put failed");
      return;
    }
  }
  require(runtime->faces().at(0).face->size() - recorded == static_cast<std::size_t>(state.iterations()),
          "every put reached the face");
}

void face_send_push(benchmark::State& state) {
  auto runtime = std::make_shared<api::testing::FakeRuntime>();
  Session s = Session::init(runtime);
  Publisher p = publisher(s, "bench/remote", Locality::Any);
  // The message the put above builds.
  message::Put put;
  put.payload = payload8().into_qbuf();
  message::Push push(message::WireExpr(p.key_expr().declaration()->expr_id(), "", message::Mapping::Sender),
                     message::QoSType::default_qos(), std::nullopt, message::NodeIdType{0}, std::move(put));
  net::primitives::Primitives& face = *runtime->faces().at(0).face;
  for (auto _ : state) face.send_push_consume(push, protocol::Reliability::Reliable, true);
  benchmark::DoNotOptimize(push);
}

// ---------------------------------------------------------------------------------------------
// Received data, 100 subscribers

std::string subscriber_key(int i) { return fmt::format("bench/many/k{}", i); }

void received(benchmark::State& state, bool id_only) {
  auto runtime = std::make_shared<api::testing::FakeRuntime>();
  Session s = Session::init(runtime);
  std::uint64_t count = 0;
  std::vector<Subscriber> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(subscribe(s, subscriber_key(i), counting(count)));
  // The declaration of the matched key: its resource lists its one subscriber.
  Publisher declared = publisher(s, subscriber_key(7), Locality::SessionLocal);
  message::Put put;
  put.payload = payload8().into_qbuf();
  const message::Push prebuilt(
      id_only ? message::WireExpr(declared.key_expr().declaration()->expr_id(), "", message::Mapping::Receiver)
              : message::WireExpr(message::kRootExprId, subscriber_key(7), message::Mapping::Sender),
      message::QoSType::default_qos(), std::nullopt, message::NodeIdType{0}, std::move(put));
  // The session's face, as routing calls it.
  net::primitives::EPrimitives& face = *runtime->faces()[0].session;
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    message::Push msg = prebuilt;
    face.send_push(msg, protocol::Reliability::Reliable);
  }
  report_allocations(state, before);
  require(count == static_cast<std::uint64_t>(state.iterations()), "every delivery reached the one matching subscriber");
}

void intersects_loop(benchmark::State& state) {
  std::vector<OwnedKeyExpr> keys;
  for (int i = 0; i < kSubscribers; ++i) keys.push_back(OwnedKeyExpr::try_from(subscriber_key(i)).value());
  const OwnedKeyExpr target = OwnedKeyExpr::try_from(subscriber_key(7)).value();
  std::uint64_t hits = 0;
  for (auto _ : state) {
    for (const auto& key : keys) hits += keyexpr(key).intersects(keyexpr(target)) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  require(hits == static_cast<std::uint64_t>(state.iterations()), "one key matches");
}

// ---------------------------------------------------------------------------------------------
// Remote: two runtimes over TCP loopback

config::Config peer_config(const std::string& extra) {
  QResult<config::Config> c = config::Config::from_json5(
      "{mode: 'peer', scouting: {multicast: {enabled: false}}, transport: {shared_memory: {enabled: false}}" + extra +
      "}");
  require(c.has_value(), "a peer configuration");
  return std::move(*c);
}

// A listening node, a second one connected to it, a subscriber of the second on `key` that
// raises `arrived`, and a publisher of the first with Block congestion control; ready once the
// first one's routing knows the subscriber.
class TwoRuntimes {
 public:
  TwoRuntimes(std::string_view key, Arrivals& arrived) {
    QResult<Session> a = open(peer_config(", listen: {endpoints: ['tcp/127.0.0.1:0']}"));
    require(a.has_value(), "the listening node");
    publishing_.emplace(std::move(*a));
    const std::vector<protocol::Locator> locators = SessionAccess::runtime(*publishing_)->get_locators();
    require(!locators.empty(), "the listening node's locator");
    QResult<Session> b = open(peer_config(fmt::format(", connect: {{endpoints: ['{}']}}", locators.front())));
    require(b.has_value(), "the connecting node");
    receiving_.emplace(std::move(*b));
    subscriber_.emplace(subscribe(*receiving_, key, Callback<Sample>::from([&arrived](Sample) { arrived.add(); })));
    publisher_.emplace(publisher(*publishing_, key, Locality::Any, CongestionControl::Block));
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const KeyExpr k = KeyExpr::try_from(key).value();
    while (!SessionAccess::runtime(*publishing_)
                ->matching_status_remote(k.as_keyexpr(), Locality::Remote, net::runtime::MatchingStatusType::subscribers(),
                                         SessionAccess::face_id(*publishing_))
                .matching) {
      require(Clock::now() < deadline, "the subscriber known to the publishing node");
      std::this_thread::yield();
    }
  }

  const Publisher& sender() const { return *publisher_; }

 private:
  // Dropped in reverse: entities first, then the sessions (each closes its runtime).
  std::optional<Session> publishing_;
  std::optional<Session> receiving_;
  std::optional<Subscriber> subscriber_;
  std::optional<Publisher> publisher_;
};

void remote_put(benchmark::State& state) {
  Arrivals arrived;
  TwoRuntimes nodes("bench/remote", arrived);
  const QBytes payload = payload8();
  std::uint32_t expected = 0;
  for (auto _ : state) {
    expected += kBurst;
    arrived.expect(expected);
    for (std::uint32_t i = 0; i < kBurst; ++i) {
      if (!nodes.sender().put(QBytes(payload)).wait()) {
        state.SkipWithError("put failed");
        return;
      }
    }
    if (!arrived.wait(std::chrono::seconds(30))) {
      state.SkipWithError("puts did not arrive");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBurst);
}

void manager_push(benchmark::State& state) {
  ManagedPath path("tcp/127.0.0.1:0", {}, false, false);
  message::NetworkMessage msg =
      transport_test::push(8, protocol::Reliability::Reliable,
                           message::QoSType(protocol::Priority::Data, protocol::CongestionControl::Block, false));
  std::uint32_t expected = 0;
  for (auto _ : state) {
    expected += kBurst;
    path.far().arrived.expect(expected);
    if (!path.send_burst(msg, kBurst)) {
      state.SkipWithError("a reliable message was refused");
      return;
    }
    if (!path.far().arrived.wait(std::chrono::seconds(30))) {
      state.SkipWithError("messages did not arrive");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBurst);
}

// ---------------------------------------------------------------------------------------------
// Gets

Queryable answering(const Session& s, std::string_view key) {
  QResult<Queryable> q = s.declare_queryable(KeyExpr::try_from(key))
                             .callback([](Query query) { (void)query.reply(query.key_expr(), payload8()).wait(); })
                             .wait();
  require(q.has_value(), "a queryable");
  return std::move(*q);
}

void local_get_fifo(benchmark::State& state) {
  Session s = Session::init(std::make_shared<api::testing::FakeRuntime>());
  Queryable q = answering(s, "bench/get");
  std::uint64_t replies = 0;
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    auto rx = s.get("bench/get").allowed_destination(Locality::SessionLocal).wait();
    if (!rx) {
      state.SkipWithError("get failed");
      return;
    }
    // Answered and ended on this thread before wait() returned.
    while (auto item = rx->try_recv()) {
      if (!*item) break;
      ++replies;
    }
  }
  report_allocations(state, before);
  require(replies == static_cast<std::uint64_t>(state.iterations()), "one reply per get");
}

void local_get_callback(benchmark::State& state) {
  Session s = Session::init(std::make_shared<api::testing::FakeRuntime>());
  Queryable q = answering(s, "bench/get");
  std::uint64_t replies = 0;
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    auto done = s.get("bench/get")
                    .allowed_destination(Locality::SessionLocal)
                    .callback([&replies](Reply reply) {
                      benchmark::DoNotOptimize(reply);
                      ++replies;
                    })
                    .wait();
    if (!done) {
      state.SkipWithError("get failed");
      return;
    }
  }
  report_allocations(state, before);
  require(replies == static_cast<std::uint64_t>(state.iterations()), "one reply per get");
}

void local_put_back(benchmark::State& state) {
  Session s = Session::init(std::make_shared<api::testing::FakeRuntime>());
  std::uint64_t count = 0;
  Subscriber back = subscribe(s, "bench/back", counting(count));
  Publisher reply = publisher(s, "bench/back", Locality::SessionLocal);
  Subscriber forth = subscribe(s, "bench/forth", Callback<Sample>::from([&reply](Sample) {
                                 (void)reply.put(payload8()).wait();
                               }));
  Publisher ask = publisher(s, "bench/forth", Locality::SessionLocal);
  const QBytes payload = payload8();
  const std::size_t before = qurel::test_support::allocation_count();
  for (auto _ : state) {
    if (!ask.put(QBytes(payload)).wait()) {
      state.SkipWithError("put failed");
      return;
    }
  }
  report_allocations(state, before);
  require(count == static_cast<std::uint64_t>(state.iterations()), "every put answered");
}

// A get of the second runtime answered by a queryable of the first, over TCP loopback.
void remote_get_round_trip(benchmark::State& state) {
  QResult<Session> a = open(peer_config(", listen: {endpoints: ['tcp/127.0.0.1:0']}"));
  require(a.has_value(), "the listening node");
  const std::vector<protocol::Locator> locators = SessionAccess::runtime(*a)->get_locators();
  require(!locators.empty(), "the listening node's locator");
  QResult<Session> b = open(peer_config(fmt::format(", connect: {{endpoints: ['{}']}}", locators.front())));
  require(b.has_value(), "the connecting node");
  std::optional<Queryable> q = answering(*a, "bench/rt");
  // The key declared on b, so that its routing can tell when the queryable is known.
  const KeyExpr key = KeyExpr::try_from("bench/rt").value().declare(b->downgrade(), true).value();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!SessionAccess::runtime(*b)
              ->matching_status_remote(key.as_keyexpr(), Locality::Remote,
                                       net::runtime::MatchingStatusType::queryables(false), SessionAccess::face_id(*b))
              .matching) {
    require(Clock::now() < deadline, "the queryable known to the asking node");
    std::this_thread::yield();
  }
  std::uint64_t replies = 0;
  for (auto _ : state) {
    auto rx = b->get("bench/rt").allowed_destination(Locality::Remote).payload(payload8()).wait();
    if (!rx) {
      state.SkipWithError("get failed");
      return;
    }
    for (;;) {
      auto item = rx->recv_for(std::chrono::seconds(30));
      if (!item) break;  // the end of the replies
      if (!*item) {
        state.SkipWithError("no answer within 30 s");
        return;
      }
      ++replies;
    }
  }
  require(replies == static_cast<std::uint64_t>(state.iterations()), "one reply per get");
  q.reset();
}

void managers_round_trip(benchmark::State& state) {
  ManagedPath path("tcp/127.0.0.1:0", {}, false, true);
  message::NetworkMessage msg =
      transport_test::push(8, protocol::Reliability::Reliable,
                           message::QoSType(protocol::Priority::Data, protocol::CongestionControl::Block, false));
  std::uint32_t expected = 0;
  for (auto _ : state) {
    path.near().arrived.expect(++expected);
    if (!path.send(msg)) {
      state.SkipWithError("a reliable message was refused");
      return;
    }
    if (!path.near().arrived.wait(std::chrono::seconds(30))) {
      state.SkipWithError("the echo did not arrive");
      return;
    }
  }
}

const bool registered = [] {
  for (int callbacks : {1, 3}) {
    const std::string n = std::to_string(callbacks);
    add("session/put-local/" + n, [=](benchmark::State& s) { local_put(s, callbacks); });
    add("direct/callbacks/" + n, [=](benchmark::State& s) { direct_callbacks(s, callbacks); });
    compare("publisher put / direct calls, " + n + " local callback(s)", "session/put-local/" + n,
            "direct/callbacks/" + n, Compare::Cost);
  }
  add("session/put-undeclared-key/1", session_put_undeclared);
  compare("session-level put, undeclared key / direct call, 1 callback", "session/put-undeclared-key/1",
          "direct/callbacks/1", Compare::Cost);

  add("session/put-consume", consume_put)->Iterations(kRecorded);
  add("face/send_push", face_send_push)->Iterations(kRecorded);
  compare("put to the recording face / its send_push", "session/put-consume", "face/send_push", Compare::Cost);

  add("session/received-id-only/100", [](benchmark::State& s) { received(s, true); });
  add("session/received-suffix/100", [](benchmark::State& s) { received(s, false); });
  add("keyexpr/intersects-loop/100", intersects_loop);
  compare("received, id-only / intersects loop, 100 subscribers", "session/received-id-only/100",
          "keyexpr/intersects-loop/100", Compare::Cost);
  compare("received, suffix / intersects loop, 100 subscribers", "session/received-suffix/100",
          "keyexpr/intersects-loop/100", Compare::Cost);

  auto* session_row = add("remote/session-put-8B", remote_put);
  auto* managers_row = add("remote/managers-push-8B", manager_push);
  // A fixed iteration count for both remote rows (QUREL_BENCH_REMOTE_ITERATIONS): two runs of
  // different counts under perf stat give the system calls and context switches per put as
  // their difference, without the set-up.
  if (const char* fixed = std::getenv("QUREL_BENCH_REMOTE_ITERATIONS")) {
    const benchmark::IterationCount n = std::strtoll(fixed, nullptr, 10);
    if (n > 0) {
      session_row->Iterations(n);
      managers_row->Iterations(n);
    }
  }
  compare("remote put 8 B: sessions over TCP / two managers (bursts of 4096)", "remote/session-put-8B",
          "remote/managers-push-8B", Compare::Cost);

  add("session/get-local-fifo", local_get_fifo);
  add("session/get-local-callback", local_get_callback);
  add("session/put-local-and-back", local_put_back);
  compare("local get answered inline, FIFO / put and put back", "session/get-local-fifo",
          "session/put-local-and-back", Compare::Cost);
  compare("local get answered inline, callback / put and put back", "session/get-local-callback",
          "session/put-local-and-back", Compare::Cost);
  auto* get_row = add("remote/session-get-round-trip-8B", remote_get_round_trip);
  auto* echo_row = add("remote/managers-round-trip-8B", managers_round_trip);
  // The same fixed iteration count as the put rows, for the system calls and context switches
  // per round trip.
  if (const char* fixed = std::getenv("QUREL_BENCH_REMOTE_ITERATIONS")) {
    const benchmark::IterationCount n = std::strtoll(fixed, nullptr, 10);
    if (n > 0) {
      get_row->Iterations(n);
      echo_row->Iterations(n);
    }
  }
  compare("remote get round trip 8 B: sessions over TCP / two managers", "remote/session-get-round-trip-8B",
          "remote/managers-round-trip-8B", Compare::Cost);
  return true;
}();

}  // namespace
