// The transport adapters and the interceptor chain: a face made over a FakeTransportUnicast
// with attach_unicast_transport, messages entering through its DeMux and leaving through its
// Mux, with probe interceptors that record what they are shown.
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/primitives/internal/dummy.hpp>
#include <qurel/net/primitives/mux.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/fake_transport_unicast.hpp>
#include <qurel/net/testing/in_process_link.hpp>
#include <qurel/sync/mutex.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/messages.hpp>

#include "routing_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace qurel::net::routing {
namespace detail::adapters_test {

using interceptor::Interceptor;
using interceptor::InterceptorContext;
using interceptor::InterceptorFactoryTrait;
using interceptor::InterceptorsChain;
using interceptor::InterceptorTrait;
using message::NetworkMessage;
using message::NetworkMessageMut;
using primitives::DeMux;
using primitives::Mux;
using protocol::Bound;
using protocol::Reliability;
using testing::FakeTransportUnicast;
using testing::TestNode;
using test::key;

// What one probe saw of one message.
struct Seen {
  std::size_t position;
  std::size_t kind;  // the body's index
  std::optional<std::string> cache;
  std::optional<std::string> full_expr;
};
using SeenLog = std::shared_ptr<sync::Mutex<std::vector<Seen>>>;

// Lets a message pass unless `refuse` says otherwise; caches "<key>#<position>".
class Probe final : public InterceptorTrait {
 public:
  Probe(std::size_t position, SeenLog log, std::function<bool(const NetworkMessageMut&)> refuse)
      : position_(position), log_(std::move(log)), refuse_(std::move(refuse)) {}

  std::optional<std::any> compute_keyexpr_cache(qurel::keyexpr key_expr) const override {
    if (on_compute) on_compute();
    computed.fetch_add(1);
    return std::any(fmt::format("{}#{}", key_expr.as_str(), position_));
  }
  bool intercept(NetworkMessageMut& msg, InterceptorContext& ctx) const override {
    Seen seen{position_, msg.body().index(), std::nullopt, ctx.full_expr(msg)};
    if (const std::any* cache = ctx.get_cache(msg)) seen.cache = std::any_cast<std::string>(*cache);
    log_->lock()->push_back(seen);
    return !(refuse_ && refuse_(msg));
  }

  mutable std::atomic<int> computed{0};
  std::function<void()> on_compute;

 private:
  const std::size_t position_;
  const SeenLog log_;
  const std::function<bool(const NetworkMessageMut&)> refuse_;
};

struct ProbeFactory final : InterceptorFactoryTrait {
  std::size_t position = 0;
  SeenLog log;
  std::function<bool(const NetworkMessageMut&)> refuse;
  bool ingress = true;
  bool egress = true;

  std::pair<Interceptor, Interceptor> new_transport_unicast(const transport::TransportUnicast&) override {
    return {ingress ? std::make_unique<Probe>(position, log, refuse) : nullptr,
            egress ? std::make_unique<Probe>(position, log, refuse) : nullptr};
  }
  Interceptor new_transport_multicast(const transport::TransportMulticast&) override { return nullptr; }
  Interceptor new_peer_multicast(const transport::TransportMulticast&) override {
    return std::make_unique<Probe>(position, log, refuse);
  }
};

template <class Body>
bool is(const NetworkMessageMut& msg) {
  return std::holds_alternative<Body*>(msg.body());
}

message::Push push_to(message::WireExpr expr) {
  auto push = std::get<message::Push>(
      transport_test::push(4, Reliability::Reliable, message::QoSType::default_qos(), 0x11).body);
  push.wire_expr = std::move(expr);
  return push;
}

// One node, and a face over a fake transport made as the runtime makes it, with `factories`.
struct Fixture {
  std::unique_ptr<TestNode> node;
  std::shared_ptr<FakeTransportUnicast> transport;
  std::shared_ptr<DeMux> demux;
  SeenLog log = std::make_shared<sync::Mutex<std::vector<Seen>>>();

  explicit Fixture(std::vector<std::shared_ptr<ProbeFactory>> factories = {}, testing::TestNode::Options options = {},
                   std::string_view config = "{mode: 'router', id: 'a1'}") {
    for (auto& f : factories) f->log = log;
    InterceptorFactories list(factories.begin(), factories.end());
    options.make_interceptors = [list](const config::Config&) -> QResult<InterceptorFactories> { return list; };
    node = test::make_node(config, std::move(options));
    testing::FakeTransportOptions transport_options;
    transport_options.qid = test::qid("b2");
    transport = FakeTransportUnicast::open(std::move(transport_options));
    auto attached = primitives::attach_unicast_transport(node->gateway(), transport->handle(), Region::north(),
                                                         Bound::North);
    EXPECT_TRUE(attached) << attached.error();
    if (attached) demux = *attached;
  }
  ~Fixture() {
    transport->close_now(0);
    demux.reset();
  }

  Face face() const { return demux->face(); }
  Mux& mux() const { return dynamic_cast<Mux&>(*face().state->primitives); }
  std::vector<Seen> seen() const { return *log->lock(); }
  void receive(message::NetworkBody body) { ASSERT_TRUE(demux->handle_message(NetworkMessage(std::move(body)))); }
  template <class Body>
  std::vector<Body> scheduled() const {
    std::vector<Body> out;
    for (const auto& m : transport->scheduled()) {
      if (const auto* b = std::get_if<Body>(&m.body)) out.push_back(*b);
    }
    return out;
  }
};

std::shared_ptr<ProbeFactory> probe(std::size_t position, std::function<bool(const NetworkMessageMut&)> refuse = {}) {
  auto f = std::make_shared<ProbeFactory>();
  f->position = position;
  f->refuse = std::move(refuse);
  return f;
}

TEST(InterceptorChain, NoFactoryOrOnlyEmptyResultsLeaveEverySlotEmpty) {
  auto factories = interceptor_factories(config::Config{});
  ASSERT_TRUE(factories);
  EXPECT_TRUE(factories->empty());
  auto silent = probe(0);
  silent->ingress = false;
  silent->egress = false;
  for (auto& given : std::vector<std::vector<std::shared_ptr<ProbeFactory>>>{{}, {silent}}) {
    Fixture fx(given);
    EXPECT_EQ(fx.face().state->in_interceptors->load(), nullptr);
    EXPECT_EQ(fx.mux().egress().load(), nullptr);
    fx.receive(push_to(key("a/b")));
    message::Push out = push_to(key("a/b"));
    EXPECT_TRUE(fx.mux().send_push(out, Reliability::Reliable));
    EXPECT_TRUE(fx.seen().empty());
  }
  // Egress-only: the ingress slot stays empty.
  auto egress_only = probe(0);
  egress_only->ingress = false;
  Fixture fx({egress_only});
  EXPECT_EQ(fx.face().state->in_interceptors->load(), nullptr);
  ASSERT_NE(fx.mux().egress().load(), nullptr);
  EXPECT_EQ(fx.mux().egress().load()->size(), 1u);
}

TEST(InterceptorChain, RunsInFactoryOrderAndTheFirstRefusalEndsIt) {
  log::set_filter("qurel::net::routing::interceptor=trace");
  log::CaptureSink sink;
  Fixture fx({probe(0), probe(1), probe(2, is<message::Push>), probe(3)});
  fx.receive(push_to(key("a/b")));
  std::vector<std::size_t> positions;
  for (const Seen& s : fx.seen()) positions.push_back(s.position);
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(sink.contains("Msg intercepted!"));
  // Outgoing: the same order, and nothing reaches the transport.
  fx.log->lock()->clear();
  message::Push out = push_to(key("a/b"));
  EXPECT_FALSE(fx.mux().send_push(out, Reliability::Reliable));
  positions.clear();
  for (const Seen& s : fx.seen()) positions.push_back(s.position);
  EXPECT_EQ(positions, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(fx.transport->scheduled().empty());
  log::set_filter("");
}

TEST(InterceptorChain, CachesServeOnlyADeclaredIdWithAnEmptySuffix) {
  Fixture fx({probe(0), probe(1)});
  // The peer names a/b with id 5; the caches of the new mapping are filled for the face.
  fx.receive(test::declare_of(message::DeclareKeyExpr{5, key("a/b")}));
  struct Case {
    const char* name;
    message::WireExpr expr;
    std::optional<std::string> cache0;
  };
  const std::vector<Case> cases = {
      {"declared id", message::WireExpr(5, "", message::Mapping::Sender), "a/b#0"},
      {"scope 0, whole key", key("a/b"), std::nullopt},
      {"declared id with a suffix", message::WireExpr(5, "/c", message::Mapping::Sender), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.log->lock()->clear();
    fx.receive(push_to(c.expr));
    const auto seen = fx.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].cache, c.cache0);
    EXPECT_EQ(seen[1].cache, c.cache0 ? std::optional<std::string>("a/b#1") : std::nullopt);
    EXPECT_EQ(seen[0].full_expr, c.expr.has_suffix() && c.expr.scope() != 0 ? "a/b/c" : "a/b");
  }
  // A ResponseFinal and an OAM have no expression.
  fx.log->lock()->clear();
  fx.receive(message::ResponseFinal{.rid = 1, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = std::nullopt});
  fx.receive(message::Oam{});
  for (const Seen& s : fx.seen()) {
    EXPECT_EQ(s.full_expr, std::nullopt);
    EXPECT_EQ(s.cache, std::nullopt);
  }
  EXPECT_EQ(fx.seen().size(), 4u);
}

TEST(InterceptorChain, CacheVersionsOlderGiveNoneNewerRecomputeOnceAndAConcurrentReaderGoesOn) {
  Fixture fx({probe(0)});
  fx.receive(test::declare_of(message::DeclareKeyExpr{5, key("a/b")}));
  const FaceId face = fx.face().state->id;
  auto res = [&] {
    auto tables = fx.node->tables()->tables.read();
    return *fx.face().state->remote_mappings.get(5);
  }();
  auto chain_at = [](std::size_t version, Probe*& made) {
    auto p = std::make_unique<Probe>(0, std::make_shared<sync::Mutex<std::vector<Seen>>>(), nullptr);
    made = p.get();
    std::vector<Interceptor> list;
    list.push_back(std::move(p));
    return InterceptorsChain(std::move(list), version);
  };
  auto read = [&](const InterceptorsChain& chain) {
    auto tables = fx.node->tables()->tables.read();
    return Resource::get_ingress_cache(res, face, chain);
  };
  Probe* p2 = nullptr;
  const InterceptorsChain v2 = chain_at(2, p2);
  ASSERT_NE(read(v2), nullptr);
  ASSERT_NE(read(v2), nullptr);
  EXPECT_EQ(p2->computed.load(), 1);  // a newer version computes once
  Probe* p1 = nullptr;
  const InterceptorsChain v1 = chain_at(1, p1);
  EXPECT_EQ(read(v1), nullptr);  // older than the current value
  EXPECT_EQ(p1->computed.load(), 0);
  // A reader arriving while version 3 is computed goes on without cache.
  Probe* p3 = nullptr;
  const InterceptorsChain v3 = chain_at(3, p3);
  std::promise<void> computing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  p3->on_compute = [&] {
    computing.set_value();
    released.wait();
  };
  auto first = std::async(std::launch::async, [&] { return read(v3); });
  computing.get_future().wait();
  EXPECT_EQ(read(v3), nullptr);
  release.set_value();
  EXPECT_NE(first.get(), nullptr);
  EXPECT_EQ(p3->computed.load(), 1);
}

// Each adapter keeps the cache entry its last messages used, so that a stream of messages
// naming one id skips the tables lock. A stale entry would apply the decisions of a key the id
// no longer names (an access-control bypass): every change must be seen by the next message,
// in both directions. The peer's id 5 names a key both ways (Sender coming in, Receiver going
// out).
TEST(InterceptorChain, TheAdaptersMemoSeesEveryChangeAtOnce) {
  Fixture fx({probe(0)});
  const FaceId face = fx.face().state->id;
  struct Direction {
    const char* name;
    std::function<std::optional<std::string>()> cache_seen;
    InterceptorsChainSlot& slot;
    InterceptorCache FaceContext::*cache;
  };
  auto first_seen = [&] {
    const auto seen = fx.seen();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? std::nullopt : seen.back().cache;
  };
  const std::vector<Direction> directions = {
      {"incoming",
       [&] {
         fx.log->lock()->clear();
         fx.receive(push_to(message::WireExpr(5, "", message::Mapping::Sender)));
         return first_seen();
       },
       *fx.face().state->in_interceptors, &FaceContext::ingress_cache},
      {"outgoing",
       [&] {
         fx.log->lock()->clear();
         message::Push out = push_to(message::WireExpr(5, "", message::Mapping::Receiver));
         fx.mux().send_push(out, Reliability::Reliable);
         return first_seen();
       },
       fx.mux().egress(), &FaceContext::egress_cache},
  };
  auto remap = [&](const char* to) {
    fx.receive(test::declare_of(message::UndeclareKeyExpr{5}));
    fx.receive(test::declare_of(message::DeclareKeyExpr{5, key(to)}));
  };
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.name);
    remap("a/b");
    EXPECT_EQ(d.cache_seen(), "a/b#0");
    EXPECT_EQ(d.cache_seen(), "a/b#0");  // the memo's entry
    // The tables: the id now names another key.
    remap("a/c");
    EXPECT_EQ(d.cache_seen(), "a/c#0");
    // The cache: its owner stores a new value under the write lock.
    {
      auto tables = fx.node->tables()->tables.write();
      std::shared_ptr<Resource> res = *fx.face().state->remote_mappings.get(5);
      interceptor::ChainCacheValue value;
      value.entries.emplace_back(std::any(std::string("replaced")));
      ((**res->face_ctxs.get(face)).*d.cache).store(std::any(std::move(value)), d.slot.load()->version());
    }
    EXPECT_EQ(d.cache_seen(), "replaced");
    // The rules: a new chain, installed without any tables lock (slots are read without one).
    std::vector<Interceptor> list;
    list.push_back(std::make_unique<Probe>(7, fx.log, nullptr));
    d.slot.store(InterceptorsChain::into_shared(InterceptorsChain(std::move(list), d.slot.load()->version() + 1)));
    EXPECT_EQ(d.cache_seen(), "a/c#7");
    // The id undeclared: nothing cached any more.
    fx.receive(test::declare_of(message::UndeclareKeyExpr{5}));
    EXPECT_EQ(d.cache_seen(), std::nullopt);
  }
}

// Many reading threads share one DeMux's memo while the peer keeps remapping the id: every
// message sees the cache of a key the id named, and once the changes stop, each thread's next
// message sees the last one (the sanitizers watch the entries' lifetimes).
TEST(InterceptorChain, TheMemoIsSharedByConcurrentReaders) {
  // Pushes between an undeclaration and the next declaration name an unknown id: not news.
  log::set_filter("qurel::net::routing::dispatcher=off");
  Fixture fx({probe(0)});
  fx.receive(test::declare_of(message::DeclareKeyExpr{5, key("a/b")}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  auto push_once = [&] {
    fx.receive(push_to(message::WireExpr(5, "", message::Mapping::Sender)));
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) push_once();
    });
  }
  for (int round = 0; round < 200; ++round) {
    fx.receive(test::declare_of(message::UndeclareKeyExpr{5}));
    fx.receive(test::declare_of(message::DeclareKeyExpr{5, key(round % 2 == 0 ? "a/c" : "a/b")}));
  }
  stop = true;
  for (auto& r : readers) r.join();
  for (const Seen& s : fx.seen()) {
    if (s.cache && *s.cache != "a/b#0" && *s.cache != "a/c#0") wrong.fetch_add(1);
  }
  EXPECT_EQ(wrong.load(), 0);
  // The last mapping is a/b (round 199).
  for (int t = 0; t < 4; ++t) {
    fx.log->lock()->clear();
    std::thread(push_once).join();
    const auto seen = fx.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cache, "a/b#0");
  }
  log::set_filter("");
}

TEST(TransportAdapters, RefusedIncomingRequestsAndInterestsAreAnsweredOutOfTheSameFace) {
  Fixture fx({probe(0, [](const NetworkMessageMut& m) { return is<message::Request>(m) || is<message::Interest>(m); })});
  fx.receive(test::request_of(7, "q/k", test::kQueryQos));
  message::Interest interest{.id = 9,
                             .mode = message::InterestMode::Current,
                             .options = message::InterestOptions(message::InterestOptions::kSubscribers),
                             .wire_expr = key("q/**"),
                             .ext_qos = message::QoSType::declare(),
                             .ext_tstamp = std::nullopt,
                             .ext_nodeid = {}};
  fx.receive(interest);
  const auto finals = fx.scheduled<message::ResponseFinal>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].rid, 7u);
  EXPECT_EQ(finals[0].ext_qos, test::kQueryQos);
  EXPECT_EQ(finals[0].ext_tstamp, std::nullopt);
  const auto declares = fx.scheduled<message::Declare>();
  ASSERT_EQ(declares.size(), 1u);
  EXPECT_EQ(declares[0].interest_id, std::optional<message::InterestId>(9));
  EXPECT_EQ(declares[0].ext_qos.as_u8(), 8);
  EXPECT_EQ(declares[0].ext_nodeid.node_id, 0);
  EXPECT_TRUE(std::holds_alternative<message::DeclareFinal>(declares[0].body));
}

TEST(TransportAdapters, ARefusedOutgoingRequestEndsTheQueriersQuery) {
  Fixture fx({probe(0, is<message::Request>)});
  // The peer serves q/**: a session's query goes toward it and is refused on the way out.
  fx.receive(test::declare_of(message::DeclareQueryable{1, key("q/**"), message::QueryableInfoType{true, 0}}));
  TestNode::Session querier = fx.node->session();
  message::Request query = test::request_of(42, "q/k", test::kQueryQos);
  querier.face->send_request(query);
  EXPECT_TRUE(fx.scheduled<message::Request>().empty());
  std::vector<message::ResponseFinal> finals;
  for (const auto& sent : querier.primitives->sent()) {
    if (const auto* f = std::get_if<message::ResponseFinal>(&sent)) finals.push_back(*f);
  }
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].rid, 42u);
  EXPECT_TRUE(fx.face().state->task_controller->terminate_all(std::chrono::seconds(10)));
}

TEST(TransportAdapters, ARefusedOutgoingInterestEndsThePendingCurrentInterestAtOnce) {
  // The interests timeout is far beyond the wait: only the refusal can end it in time.
  auto refuse = probe(0, is<message::Interest>);
  refuse->ingress = false;
  Fixture fx({refuse}, {}, "{mode: 'peer', id: 'a1', routing: {interests: {timeout: 600000}}}");
  testing::mark_upstream(*fx.node->tables(), *fx.face().state);
  TestNode::Session requester = fx.node->session();
  message::Interest interest{.id = 7,
                             .mode = message::InterestMode::Current,
                             .options = message::InterestOptions(message::InterestOptions::kTokens),
                             .wire_expr = key("t/**"),
                             .ext_qos = message::QoSType::declare(),
                             .ext_tstamp = std::nullopt,
                             .ext_nodeid = {}};
  requester.face->send_interest(interest);
  EXPECT_TRUE(fx.scheduled<message::Interest>().empty());
  auto finals = [&] {
    std::vector<message::InterestId> out;
    for (const auto& decl : requester.primitives->declares()) {
      if (std::holds_alternative<message::DeclareFinal>(decl.msg.body) && decl.msg.interest_id) {
        out.push_back(*decl.msg.interest_id);
      }
    }
    return out;
  };
  ASSERT_TRUE(transport_test::eventually([&] { return !finals().empty(); }));
  EXPECT_EQ(finals(), std::vector<message::InterestId>{7});
  // A sender that still holds the control mutex (a strategy sending at once) is refused
  // without waiting for that mutex.
  {
    auto ctrl = fx.node->tables()->ctrl_lock.lock();
    RoutingContext<message::Interest> direct(interest);
    EXPECT_FALSE(fx.mux().send_interest(direct));
  }
}

TEST(TransportAdapters, AMuxWithoutFaceOrTransportAnswersFalse) {
  auto log = std::make_shared<sync::Mutex<std::vector<Seen>>>();
  auto transport = FakeTransportUnicast::open({});
  // Refused before the face is set.
  {
    log::CaptureSink sink;
    Mux mux(transport->handle());
    std::vector<Interceptor> list;
    list.push_back(std::make_unique<Probe>(0, log, is<message::Request>));
    mux.egress().store(InterceptorsChain::into_shared(InterceptorsChain(std::move(list), 0)));
    message::Request req = test::request_of(1, "q", test::kQueryQos);
    EXPECT_FALSE(mux.send_request(req));
    EXPECT_TRUE(sink.contains("Uninitialized multiplexer!"));
    transport->close_now(0);
  }
  // A closed transport: every kind is a quiet false.
  Fixture fx;
  fx.transport->close_now(0);
  log::CaptureSink sink;
  Mux& mux = fx.mux();
  message::Push push = push_to(key("a"));
  message::Request req = test::request_of(1, "a", test::kQueryQos);
  message::Response response{.rid = 1,
                             .wire_expr = key("a"),
                             .payload = message::Reply{},
                             .ext_qos = message::QoSType::default_qos(),
                             .ext_tstamp = std::nullopt,
                             .ext_respid = std::nullopt};
  message::ResponseFinal final_reply{.rid = 1, .ext_qos = message::QoSType::default_qos(), .ext_tstamp = std::nullopt};
  RoutingContext<message::Declare> decl(test::declare_of(message::DeclareFinal{}));
  RoutingContext<message::Interest> interest(message::Interest{});
  EXPECT_FALSE(mux.send_push(push, Reliability::Reliable));
  EXPECT_FALSE(mux.send_request(req));
  EXPECT_FALSE(mux.send_response(response));
  EXPECT_FALSE(mux.send_response_final(final_reply));
  EXPECT_FALSE(mux.send_declare(decl));
  EXPECT_FALSE(mux.send_interest(interest));
  EXPECT_TRUE(sink.lines().empty());
  // DummyPrimitives take everything and answer false.
  primitives::DummyPrimitives dummy;
  message::Push again = push_to(key("a"));
  EXPECT_FALSE(dummy.send_push(again, Reliability::Reliable));
  EXPECT_FALSE(dummy.send_declare(decl));
}

// A strategy context that sends one declaration from handle_oam (or fails), and a destination
// that notes whether the routing locks were free when it was called.
TEST(TransportAdapters, OamGoesToTheRegionsStrategyAndItsDeclarationsLeaveAfterTheLocks) {
  test::MockHats hats;
  testing::TestNode::Options options;
  options.hat_factory = hats.factory();
  Fixture fx({}, options);
  struct LockProbe final : primitives::EPrimitives {
    std::shared_ptr<TablesLock> tables;
    std::vector<bool> free_locks;
    bool send_interest(RoutingContext<message::Interest>&) override { return true; }
    bool send_declare(RoutingContext<message::Declare>&) override {
      free_locks.push_back(tables->ctrl_lock.try_lock().has_value());
      return true;
    }
    bool send_push(message::Push&, Reliability) override { return true; }
    bool send_request(message::Request&) override { return true; }
    bool send_response(message::Response&) override { return true; }
    bool send_response_final(message::ResponseFinal&) override { return true; }
  };
  auto dst = std::make_shared<LockProbe>();
  dst->tables = fx.node->tables();
  bool fail = false;
  EXPECT_CALL(hats.at(Region::north()), handle_oam(::testing::_, ::testing::_, ::testing::_))
      .WillRepeatedly([&](DispatchContext& ctx, message::Oam&, hat::OtherHats&) -> QResult<void> {
        EXPECT_EQ(ctx.src_face->id, fx.face().state->id);
        EXPECT_FALSE(ctx.tables_ref->ctrl_lock.try_lock().has_value());
        ctx.sink(dst, RoutingContext<message::Declare>(test::declare_of(message::DeclareFinal{})));
        if (fail) return std::unexpected(QERR("oam refused"));
        return {};
      });
  fx.receive(message::Oam{});
  EXPECT_EQ(dst->free_locks, std::vector<bool>{true});
  fail = true;
  auto failed = fx.demux->handle_message(NetworkMessage(message::Oam{}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "oam refused");
  EXPECT_EQ(dst->free_locks.size(), 1u);
}

TEST(TransportAdapters, AMulticastPeersDeMuxRefusesOam) {
  auto node = test::make_node("{mode: 'peer', id: 'a1'}");
  auto demux = primitives::attach_multicast_peer(node->gateway(), test::qid("c3"), protocol::WhatAmI::Peer,
                                                 Region::north(), Bound::North, transport::TransportMulticast());
  auto result = demux->handle_message(NetworkMessage(message::Oam{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Received network OAM from face w/o transport");
  EXPECT_NE(dynamic_cast<primitives::DummyPrimitives*>(demux->face().state->primitives.get()), nullptr);
}

TEST(InProcessLinks, RouteDataThroughTheAdaptersBothWays) {
  auto a = test::make_node("{mode: 'peer', id: 'a1'}");
  auto b = test::make_node("{mode: 'peer', id: 'b2'}");
  auto linked = testing::link(*a, *b);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_NE(dynamic_cast<Mux*>((*linked)->face_a().state->primitives.get()), nullptr);
  TestNode::Session sub = b->session();
  test::declare(*sub.face, message::DeclareSubscriber{1, key("d/**")});
  TestNode::Session pub = a->session();
  TestNode::settle();
  message::Push put = push_to(key("d/x"));
  pub.face->send_push(put, Reliability::Reliable);
  TestNode::settle();
  std::size_t pushes = 0;
  for (const auto& sent : sub.primitives->sent()) pushes += std::holds_alternative<std::pair<message::Push, Reliability>>(sent);
  EXPECT_EQ(pushes, 1u);
  linked->reset();
}

}  // namespace detail::adapters_test
}  // namespace qurel::net::routing
