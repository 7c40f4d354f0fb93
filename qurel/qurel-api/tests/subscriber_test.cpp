// Subscribers: their declarations to routing (shared and aggregated), their undeclaration, the
// selection of the callbacks received data reaches (by id, by suffix, by origin, and the
// failures), the delivery itself, liveliness events with history, a closed session, a callback
// using its own session, and data between two nodes over TCP loopback.
#include <qurel/api/subscriber.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "bounded.hpp"
#include "pubsub_support.hpp"
#include "session_inner.hpp"
#include "subscriber_state.hpp"

namespace qurel {
namespace {

using api::testing::FakeRuntime;
using api::testing::RecordingPrimitives;
using namespace std::chrono_literals;

using test::Samples;
using test::subscribe;

std::vector<message::Declare> subscriber_declares(const FakeRuntime& runtime) {
  std::vector<message::Declare> out;
  for (auto& d : api::testing::declares(*runtime.faces().at(0).face)) {
    if (std::holds_alternative<message::DeclareSubscriber>(d.body) ||
        std::holds_alternative<message::UndeclareSubscriber>(d.body)) {
      out.push_back(d);
    }
  }
  return out;
}

message::PushBody put_of(std::string_view text) {
  message::Put put;
  put.payload = buffers::QBuf::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  put.encoding.id = 5;
  return put;
}

message::Push push_of(message::WireExpr wire, message::PushBody body) {
  return message::Push(std::move(wire), message::QoSType(0x13), std::nullopt, message::NodeIdType{0}, std::move(body));
}

// What routing's face gives a session.
void route(const FakeRuntime& runtime, message::Push msg, protocol::Reliability r = protocol::Reliability::Reliable) {
  runtime.faces().at(0).session->send_push(msg, r);
}

std::uint16_t expr_id_of(const Subscriber& sub) { return sub.key_expr().declaration()->expr_id(); }

TEST(SubscriberDeclarations, SubscribersOfOneKeyShareOneDeclaration) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Samples samples;
  Subscriber first = subscribe(s, "a/b", samples);
  Subscriber second = subscribe(s, "a/b", samples);
  auto sent = subscriber_declares(*runtime);
  ASSERT_EQ(sent.size(), 1u);
  const auto declared = std::get<message::DeclareSubscriber>(sent[0].body);
  EXPECT_EQ(declared.id, first.id());
  // Sent under the key's own wire declaration, with nothing left of the key as suffix.
  EXPECT_EQ(declared.wire_expr.scope(), expr_id_of(first));
  EXPECT_EQ(declared.wire_expr.suffix(), "");
  EXPECT_EQ(sent[0].ext_qos.as_u8(), 0x08);
  EXPECT_FALSE(sent[0].interest_id.has_value());

  ASSERT_TRUE(std::move(first).undeclare().has_value());
  EXPECT_EQ(subscriber_declares(*runtime).size(), 1u);
  ASSERT_TRUE(std::move(second).undeclare().has_value());
  sent = subscriber_declares(*runtime);
  ASSERT_EQ(sent.size(), 2u);
  const auto& undeclared = std::get<message::UndeclareSubscriber>(sent[1].body);
  EXPECT_EQ(undeclared.id, declared.id);
  EXPECT_EQ(undeclared.ext_wire_expr, message::WireExpr(0, "", message::Mapping::Sender));
  // Bookkeeping is gone: a second undeclaration of the same id fails.
  auto again = undeclare_subscriber_inner(s.downgrade(), declared.id, SubscriberKind::Subscriber);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Unable to find subscriber");
  EXPECT_TRUE(again.error().is<EntityNotFound>());
}

TEST(SubscriberDeclarations, AggregationAndLocalOrigin) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime, {OwnedKeyExpr::try_from("a/**").value()});
  Samples samples;
  Subscriber local = subscribe(s, "a/x", samples, Locality::SessionLocal);
  EXPECT_TRUE(subscriber_declares(*runtime).empty());
  Subscriber b = subscribe(s, "a/b", samples);
  Subscriber c = subscribe(s, "a/c", samples);
  Subscriber other = subscribe(s, "z/b", samples);  // not covered: its own declaration
  auto sent = subscriber_declares(*runtime);
  ASSERT_EQ(sent.size(), 2u);
  const auto aggregate = std::get<message::DeclareSubscriber>(sent[0].body);
  EXPECT_EQ(aggregate.id, b.id());
  EXPECT_EQ(aggregate.wire_expr, message::WireExpr(0, "a/**", message::Mapping::Sender));
  EXPECT_EQ(std::get<message::DeclareSubscriber>(sent[1].body).id, other.id());
  {
    auto state = SessionAccess::inner(s)->read();
    EXPECT_EQ(state->subscribers.at(b.id())->remote_id, b.id());
    EXPECT_EQ(state->subscribers.at(c.id())->remote_id, b.id());
  }
  // The aggregate stays declared while either of its subscribers is; the local one never was.
  ASSERT_TRUE(std::move(b).undeclare().has_value());
  ASSERT_TRUE(std::move(local).undeclare().has_value());
  EXPECT_EQ(subscriber_declares(*runtime).size(), 2u);
  ASSERT_TRUE(std::move(c).undeclare().has_value());
  sent = subscriber_declares(*runtime);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<message::UndeclareSubscriber>(sent[2].body).id, aggregate.id);
}

TEST(SubscriberDelivery, ReceivedDataThatDoesNotResolveDeliversNothing) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Samples samples;
  Subscriber sub = subscribe(s, "**", samples);
  SessionAccess::inner(s)->write()->remote_resources.insert(7, session::make_resource("a/"));
  struct Case {
    const char* name;
    message::WireExpr wire;
    const char* logged;
  } cases[] = {
      {"unknown id", message::WireExpr(9, "", message::Mapping::Sender), "Received Data for unknown expr_id: 9"},
      {"prefix id", message::WireExpr(7, "", message::Mapping::Sender),
       "Received Data for `a/`, which isn't a key expression"},
      {"invalid suffix", message::WireExpr(0, "a//b", message::Mapping::Sender), "Received Data for unknown key_expr: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    route(*runtime, push_of(c.wire, put_of("x")));
    bool found = false;
    for (const auto& line : sink.lines()) {
      found |= line.level == log::Level::error && line.target == kSessionLog && line.text.starts_with(c.logged);
    }
    EXPECT_TRUE(found) << c.logged;
  }
  EXPECT_TRUE(samples.get().empty());
  // The prefix joined with a suffix is a key: that one is delivered.
  route(*runtime, push_of(message::WireExpr(7, "c", message::Mapping::Sender), put_of("y")));
  ASSERT_EQ(samples.get().size(), 1u);
  EXPECT_EQ(samples.get()[0].key_expr.as_str(), "a/c");
}

TEST(SubscriberDelivery, OnePutReachesEveryMatchingSubscriberOnceSharingItsBytes) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Samples any, star, remote, local, unrelated;
  Subscriber s1 = subscribe(s, "a/b", any);
  Subscriber s2 = subscribe(s, "a/*", star);
  Subscriber s3 = subscribe(s, "a/b", remote, Locality::Remote);
  Subscriber s4 = subscribe(s, "a/b", local, Locality::SessionLocal);  // never gets routed data
  Subscriber s5 = subscribe(s, "z", unrelated);
  const std::uint16_t id = expr_id_of(s1);  // the session's own declaration of a/b
  struct Case {
    const char* name;
    message::WireExpr wire;
  } cases[] = {
      {"by suffix", message::WireExpr(0, "a/b", message::Mapping::Sender)},
      // The receiver's own id: matched through the resource's list.
      {"by id", message::WireExpr(id, "", message::Mapping::Receiver)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = any.get().size();
    message::PushBody body = put_of("hello");
    std::get<message::Put>(body).ext_attachment = buffers::QBuf::copy_of(std::vector<std::uint8_t>{1, 2});
    std::get<message::Put>(body).ext_sinfo = SourceInfo{.id = {.qid = s.qid(), .eid = 3}, .sn = 42};
    route(*runtime, push_of(c.wire, std::move(body)), protocol::Reliability::BestEffort);
    std::vector<Sample> got;
    for (Samples* to : {&any, &star, &remote}) {
      auto all = to->get();
      ASSERT_EQ(all.size(), before + 1) << "each subscriber once";
      got.push_back(all.back());
    }
    EXPECT_TRUE(local.get().empty());
    EXPECT_TRUE(unrelated.get().empty());
    for (const Sample& sample : got) {
      EXPECT_EQ(sample.key_expr.as_str(), "a/b");
      EXPECT_EQ(sample.kind, SampleKind::Put);
      EXPECT_EQ(sample.qos, 0x13);
      EXPECT_EQ(sample.reliability, protocol::Reliability::BestEffort);
      EXPECT_EQ(sample.encoding.id(), 5);
      ASSERT_TRUE(sample.attachment.has_value());
      EXPECT_EQ(sample.attachment->len(), 2u);
      ASSERT_TRUE(sample.source_info.has_value());
      EXPECT_EQ(sample.source_info->sn, 42u);
      EXPECT_EQ(sample.source_info->id.eid, 3u);
      ASSERT_EQ(sample.payload.qbuf().slices().size(), 1u);
      // One buffer for all: copies share the slices.
      EXPECT_EQ(sample.payload.qbuf().slices()[0].data(), got[0].payload.qbuf().slices()[0].data());
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].payload.to_bytes().bytes().data()), 5), "hello");
  }
  message::Del del;
  del.ext_attachment = buffers::QBuf::copy_of(std::vector<std::uint8_t>{9});
  route(*runtime, push_of(message::WireExpr(0, "a/b", message::Mapping::Sender), del));
  auto deleted = any.get().back();
  EXPECT_EQ(deleted.kind, SampleKind::Delete);
  EXPECT_TRUE(deleted.payload.is_empty());
  EXPECT_EQ(deleted.encoding, Encoding());
  ASSERT_TRUE(deleted.attachment.has_value());
  EXPECT_EQ(deleted.attachment->len(), 1u);
}

TEST(SubscriberDelivery, ResourcesMadeAfterASubscriberFindIt) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Samples samples;
  Subscriber sub = subscribe(s, "a/*", samples);
  QResult<KeyExpr> later = KeyExpr::try_from("a/c").value().declare(s.downgrade(), true);
  ASSERT_TRUE(later.has_value());
  route(*runtime, push_of(message::WireExpr(later->declaration()->expr_id(), "", message::Mapping::Receiver),
                          put_of("v")));
  ASSERT_EQ(samples.get().size(), 1u);
  EXPECT_EQ(samples.get()[0].key_expr.as_str(), "a/c");
  // Undeclared: pruned from that resource's list too.
  ASSERT_TRUE(std::move(sub).undeclare().has_value());
  auto state = SessionAccess::inner(s)->read();
  const auto& node = std::get<session::Node>(state->local_resources.get(later->declaration()->expr_id())->resource);
  EXPECT_TRUE(node.subscribers.empty());
}

TEST(SubscriberDelivery, HistoryOnlyLivelinessEventsReachOnlySubscribersWithHistory) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Samples with_history, without, plain;
  Subscriber ordinary = subscribe(s, "a/b", plain);
  {
    auto state = SessionAccess::inner(s)->write();
    auto add = [&](std::uint32_t id, Samples& to, bool history) {
      state->liveliness_subscribers.emplace(
          id, std::make_shared<SubscriberState>(
                  SubscriberState{id, id, KeyExpr::try_from("a/*").value(), Locality::Any, to.callback(), history}));
    };
    add(1001, with_history, true);
    add(1002, without, false);
  }
  const message::WireExpr wire(0, "a/b", message::Mapping::Sender);
  execute_subscriber_callbacks(s.downgrade(), wire, message::Put{}, true);
  EXPECT_EQ(with_history.get().size(), 1u);
  EXPECT_TRUE(without.get().empty());
  execute_subscriber_callbacks(s.downgrade(), wire, message::Del{}, false);
  ASSERT_EQ(with_history.get().size(), 2u);
  ASSERT_EQ(without.get().size(), 1u);
  EXPECT_EQ(without.get()[0].kind, SampleKind::Delete);
  EXPECT_EQ(without.get()[0].qos, 0x05);
  EXPECT_TRUE(plain.get().empty()) << "liveliness events are not data";
  // A liveliness subscriber's undeclaration ends its token interest.
  ASSERT_TRUE(undeclare_subscriber_inner(s.downgrade(), 1001, SubscriberKind::LivelinessSubscriber).has_value());
  auto received = runtime->faces()[0].face->received();
  const auto& interest = std::get<message::Interest>(received.back());
  EXPECT_EQ(interest.id, 1001u);
  EXPECT_EQ(interest.mode, message::InterestMode::Final);
  EXPECT_EQ(interest.options.as_u8(), 0x08);
  EXPECT_FALSE(interest.wire_expr.has_value());
  EXPECT_EQ(interest.ext_qos.as_u8(), 0x05);
}

TEST(SubscriberLifecycle, AClosedSessionRefusesAndClosesTheChannels) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  QResult<Subscriber> fifo = s.declare_subscriber(KeyExpr::try_from("a/b")).wait();
  ASSERT_TRUE(fifo.has_value());
  ASSERT_TRUE(s.close().wait().has_value());
  QResult<Subscriber> refused = s.declare_subscriber(KeyExpr::try_from("a/c")).callback([](Sample) {}).wait();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "session closed");
  // The close dropped the session's side of the channel.
  auto read = fifo->handler()->recv_for(5s);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is<FifoChannelClosed>());
  EXPECT_FALSE(s.declare_subscriber(KeyExpr::try_from("a//b")).wait().has_value());
  const std::size_t sent = runtime->faces()[0].face->size();
  log::CaptureSink sink;
  fifo = std::unexpected(QError("dropped"));  // the handle goes: nothing sent, nothing logged
  EXPECT_TRUE(sink.lines().empty());
  EXPECT_EQ(runtime->faces()[0].face->size(), sent);
}

TEST(SubscriberLifecycle, ADropTimeFailureIsLoggedWithOneField) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Samples samples;
  std::optional<Subscriber> sub = subscribe(s, "a/b", samples);
  ASSERT_TRUE(undeclare_subscriber_inner(s.downgrade(), sub->id(), SubscriberKind::Subscriber).has_value());
  log::CaptureSink sink;
  sub.reset();
  std::vector<std::string> errors;
  for (const auto& line : sink.lines()) {
    if (line.level == log::Level::error && line.target == "qurel::api::subscriber") errors.push_back(line.text);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("error=Unable to find subscriber")) << errors[0];
  EXPECT_EQ(std::count(errors[0].begin(), errors[0].end(), '='), 1) << "one field only: " << errors[0];
  // A moved-from handle does nothing.
  Subscriber kept = subscribe(s, "a/c", samples);
  Subscriber moved = std::move(kept);
  { Subscriber gone = std::move(kept); }
  EXPECT_EQ(SessionAccess::inner(s)->read()->subscribers.count(moved.id()), 1u);
}

TEST(SubscriberLifecycle, ACallbackMayUndeclareItselfAndDeclareAnother) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  test::bounded([&] {
    Samples later;
    std::mutex mutex;
    std::optional<Subscriber> self;
    std::optional<Subscriber> next;
    QResult<Subscriber> declared = s.declare_subscriber(KeyExpr::try_from("a/b"))
                                       .callback([&](Sample) {
                                         std::lock_guard lock(mutex);
                                         ASSERT_TRUE(std::move(*self).undeclare().has_value());
                                         next = subscribe(s, "a/b", later);
                                       })
                                       .wait();
    ASSERT_TRUE(declared.has_value());
    {
      std::lock_guard lock(mutex);
      self.emplace(std::move(*declared));
    }
    route(*runtime, push_of(message::WireExpr(0, "a/b", message::Mapping::Sender), put_of("1")));
    route(*runtime, push_of(message::WireExpr(0, "a/b", message::Mapping::Sender), put_of("2")));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(later.get().size(), 1u);
    EXPECT_EQ(SessionAccess::inner(s)->read()->subscribers.size(), 1u);
  });
}

// ---- Two nodes over TCP loopback.

TEST(SubscriberOverTcp, DataFromAnotherNodeReachesTheCallbackOnTheReadingThread) {
  Samples samples;
  std::optional<Subscriber> sub;
  test::TwoNodes nodes = test::open_two_nodes([&](const Session& a) { sub = subscribe(a, "demo/**", samples); });
  ASSERT_TRUE(nodes.connecting.has_value());
  Session& b = *nodes.connecting;
  QResult<KeyExpr> declared = KeyExpr::try_from("demo/x").value().declare(b.downgrade(), true);
  ASSERT_TRUE(declared.has_value());
  ASSERT_TRUE(test::wait_for_remote_subscriber(b, *declared));
  // Sent straight through b's routing face, as a publication would be.
  auto send = [&](message::PushBody body) {
    auto face = SessionAccess::inner(b)->read()->primitives();
    ASSERT_TRUE(face.has_value());
    message::Push msg = push_of(message::WireExpr(0, "demo/x", message::Mapping::Sender), std::move(body));
    (*face)->send_push_consume(msg, protocol::Reliability::Reliable, true);
  };
  send(put_of("hi"));
  message::Del del;
  send(del);
  std::vector<Sample> got = samples.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key_expr.as_str(), "demo/x");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].payload.to_bytes().bytes().data()), 2), "hi");
  EXPECT_EQ(got[0].encoding.id(), 5);
  EXPECT_EQ(got.back().kind, SampleKind::Delete);
  EXPECT_TRUE(got.back().payload.is_empty());
  for (const std::string& thread : samples.thread_names()) EXPECT_TRUE(thread.starts_with("rx-")) << thread;
}

}  // namespace
}  // namespace qurel
