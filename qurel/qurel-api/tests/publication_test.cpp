// Puts and deletes: where they go by destination and subscriber origin (with routing's consume
// flag), the shared payload, the QoS byte, timestamps, wire expressions, the publisher QoS
// overwrite of the configuration, a closed session, the publishing thread, and data between two
// nodes over TCP loopback.
#include <qurel/api/publication.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pubsub_support.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using api::testing::FakeRuntime;
using api::testing::RecordingPrimitives;
using namespace std::chrono_literals;

// A recording face that also keeps routing's consume flag.
class ConsumeFace final : public RecordingPrimitives {
 public:
  void send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) override {
    consumes.push_back(consume);
    RecordingPrimitives::send_push_consume(msg, reliability, consume);
  }
  std::vector<bool> consumes;
};

using test::Samples;
using test::subscribe;

// The session over a fake runtime, its face replaced by one that keeps the consume flags.
struct Fixture {
  explicit Fixture(std::shared_ptr<FakeRuntime> rt = std::make_shared<FakeRuntime>())
      : runtime(std::move(rt)), session(Session::init(runtime)) {
    SessionAccess::inner(session)->write()->primitives_ = face;
  }
  std::vector<message::Push> pushes() const {
    std::vector<message::Push> out;
    for (const auto& r : face->received()) {
      if (const auto* p = std::get_if<std::pair<message::Push, protocol::Reliability>>(&r)) out.push_back(p->first);
    }
    return out;
  }
  std::shared_ptr<ConsumeFace> face = std::make_shared<ConsumeFace>();
  std::shared_ptr<FakeRuntime> runtime;
  Session session;
};

QBytes bytes_of(std::string_view text) {
  return QBytes(buffers::QBuf::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(Publication, DestinationAndSubscriberOriginDecideWhereAPutGoes) {
  struct Case {
    const char* name;
    Locality destination;
    const char* sub_key;
    Locality origin;
    bool routed;
    bool consume;
    bool delivered;
  } cases[] = {
      {"session-local", Locality::SessionLocal, "a/b", Locality::Any, false, false, true},
      {"remote", Locality::Remote, "a/b", Locality::Any, true, true, false},
      {"any, local match", Locality::Any, "a/*", Locality::Any, true, false, true},
      {"any, no local match", Locality::Any, "z", Locality::Any, true, true, false},
      {"any, remote-origin subscriber", Locality::Any, "a/b", Locality::Remote, true, true, false},
      {"any, local-origin subscriber", Locality::Any, "a/b", Locality::SessionLocal, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Samples samples;
    Subscriber sub = subscribe(f.session, c.sub_key, samples, c.origin);
    ASSERT_TRUE(f.session.put(KeyExpr::try_from("a/b"), "v").allowed_destination(c.destination).wait().has_value());
    EXPECT_EQ(f.pushes().size(), c.routed ? 1u : 0u);
    if (c.routed) {
      EXPECT_EQ(f.face->consumes, std::vector<bool>{c.consume});
    }
    EXPECT_EQ(samples.get().size(), c.delivered ? 1u : 0u);
  }
}

TEST(Publication, LocalSubscribersShareTheSentBytesOnThePublishingThread) {
  Fixture f;
  f.runtime->set_clock(std::nullopt);
  Samples first, second;
  Subscriber s1 = subscribe(f.session, "a/b", first);
  Subscriber s2 = subscribe(f.session, "a/**", second);
  QBytes payload = bytes_of("payload");
  const std::uint8_t* data = payload.qbuf().slices()[0].data();
  const protocol::Timestamp stamp{protocol::NTP64(12345), protocol::QurelIdProto::from_str("7").value()};
  ASSERT_TRUE(f.session.put(KeyExpr::try_from("a/b"), std::move(payload))
                  .timestamp(stamp)
                  .attachment(bytes_of("att"))
                  .priority(Priority::DataHigh)
                  .wait()
                  .has_value());
  auto pushes = f.pushes();
  ASSERT_EQ(pushes.size(), 1u);
  // No copy between the caller and routing.
  EXPECT_EQ(std::get<message::Put>(pushes[0].payload).payload.slices()[0].data(), data);
  // The face call (the last one, after the declarations) ran on the putting thread.
  EXPECT_EQ(f.face->threads().back(), std::this_thread::get_id());
  for (Samples* to : {&first, &second}) {
    auto got = to->get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.qbuf().slices()[0].data(), data);
    EXPECT_EQ(got[0].key_expr.as_str(), "a/b");
    EXPECT_EQ(got[0].qos, 0x04);
    EXPECT_EQ(got[0].timestamp, stamp);
    ASSERT_TRUE(got[0].attachment.has_value());
    EXPECT_EQ(got[0].attachment->len(), 3u);
    EXPECT_EQ(to->thread_ids(), std::vector<std::thread::id>{std::this_thread::get_id()});
  }
  // A delete reaches them as a Delete with an empty payload.
  ASSERT_TRUE(f.session.delete_(KeyExpr::try_from("a/b")).wait().has_value());
  auto deleted = first.get().back();
  EXPECT_EQ(deleted.kind, SampleKind::Delete);
  EXPECT_TRUE(deleted.payload.is_empty());
  EXPECT_EQ(deleted.encoding, Encoding());
  EXPECT_TRUE(std::holds_alternative<message::Del>(f.pushes().back().payload));
}

TEST(Publication, TheQoSByte) {
  struct Case {
    CongestionControl cc;
    bool express;
    std::uint8_t byte;
  } cases[] = {
      {CongestionControl::Block, true, 0x03 | 0x18},
      {CongestionControl::BlockFirst, false, 0x03 | 0x20},
      {CongestionControl::Drop, false, 0x03},
      {CongestionControl::Drop, true, 0x03 | 0x10},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.session.put(KeyExpr::try_from("a"), "v")
                    .priority(Priority::InteractiveLow)
                    .congestion_control(c.cc)
                    .express(c.express)
                    .wait()
                    .has_value());
    EXPECT_EQ(f.pushes().at(0).ext_qos.as_u8(), c.byte);
    // The builder of the byte agrees, whatever the bits it started from.
    EXPECT_EQ(QoSBuilder(0x3F)
                  .congestion_control(c.cc)
                  .priority(Priority::InteractiveLow)
                  .express(c.express)
                  .byte(),
              c.byte);
  }
}

TEST(Publication, TimestampsAndWireExpressions) {
  const protocol::Timestamp clock{protocol::NTP64(99), protocol::QurelIdProto::from_str("1").value()};
  const protocol::Timestamp given{protocol::NTP64(5), protocol::QurelIdProto::from_str("2").value()};
  Fixture f;
  f.runtime->set_clock(clock);
  ASSERT_TRUE(f.session.put(KeyExpr::try_from("a/b"), "v").timestamp(given).wait().has_value());
  ASSERT_TRUE(f.session.put(KeyExpr::try_from("a/b"), "v").wait().has_value());
  f.runtime->set_clock(std::nullopt);
  ASSERT_TRUE(f.session.delete_(KeyExpr::try_from("a/b")).wait().has_value());
  auto pushes = f.pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(std::get<message::Put>(pushes[0].payload).timestamp, given);
  EXPECT_EQ(std::get<message::Put>(pushes[1].payload).timestamp, clock);
  EXPECT_EQ(std::get<message::Del>(pushes[2].payload).timestamp, std::nullopt);
  EXPECT_EQ(pushes[0].wire_expr, message::WireExpr(0, "a/b", message::Mapping::Sender));

  QResult<KeyExpr> declared = f.session.declare_nonwild_prefix(KeyExpr::try_from("a/c/*").value());
  ASSERT_TRUE(declared.has_value() && declared->declaration());
  ASSERT_TRUE(f.session.put(*declared, "v").wait().has_value());
  EXPECT_EQ(f.pushes().back().wire_expr,
            message::WireExpr(declared->declaration()->expr_id(), "/*", message::Mapping::Sender));
}

TEST(Publication, AClosedSessionOrABadKeySendsNothing) {
  Fixture f;
  auto bad = f.session.put(KeyExpr::try_from("a//b"), "v").wait();
  ASSERT_FALSE(bad.has_value());
  ASSERT_TRUE(f.session.close().wait().has_value());
  auto put = f.session.put(KeyExpr::try_from("a/b"), "v").wait();
  auto del = f.session.delete_(KeyExpr::try_from("a/b")).wait();
  ASSERT_FALSE(put.has_value());
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(put.error().is<SessionClosedError>());
  EXPECT_TRUE(del.error().is<SessionClosedError>());
  EXPECT_TRUE(f.pushes().empty());
}

using test::runtime_with_qos;

TEST(PublisherQoSOverwrite, ASessionPutTakesTheConfiguredValues) {
  // One rule configuring only the priority changes only the priority.
  {
    Fixture f(runtime_with_qos("[{key_exprs: ['a/**'], config: {priority: 'real_time'}}]"));
    ASSERT_TRUE(f.session.put(KeyExpr::try_from("a/b"), "v").express(true).wait().has_value());
    ASSERT_TRUE(f.session.put(KeyExpr::try_from("z"), "v").wait().has_value());
    auto pushes = f.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].ext_qos.as_u8(), 0x01 | 0x10);
    EXPECT_EQ(pushes[1].ext_qos.as_u8(), 0x05);
  }
  // Destination and congestion control too: a session-local rule keeps the put from routing.
  {
    Fixture f(runtime_with_qos(
        "[{key_exprs: ['a/b'], config: {allowed_destination: 'session_local', congestion_control: 'block'}}]"));
    Samples samples;
    Subscriber sub = subscribe(f.session, "a/b", samples);
    ASSERT_TRUE(f.session.put(KeyExpr::try_from("a/b"), "v").wait().has_value());
    EXPECT_TRUE(f.pushes().empty());
    ASSERT_EQ(samples.get().size(), 1u);
    EXPECT_EQ(samples.get()[0].qos, 0x05 | 0x08);
  }
}

TEST(PublisherQoSOverwrite, SeveralIncludingRulesWarnAndOneWins) {
  Fixture f(runtime_with_qos("[{key_exprs: ['a/**'], config: {priority: 'background'}},"
                             " {key_exprs: ['a/b'], config: {priority: 'real_time'}}]"));
  log::CaptureSink sink;
  ASSERT_TRUE(f.session.put(KeyExpr::try_from("a/b"), "v").wait().has_value());
  std::vector<std::string> warnings;
  for (const auto& line : sink.lines()) {
    if (line.level == log::Level::warn && line.target == kSessionLog) warnings.push_back(line.text);
  }
  ASSERT_EQ(warnings.size(), 1u);
  const std::uint8_t byte = f.pushes().at(0).ext_qos.as_u8();
  ASSERT_TRUE(byte == 0x01 || byte == 0x07) << int(byte);
  const std::string chosen = byte == 0x01 ? "a/b" : "a/**";
  const std::string other = byte == 0x01 ? "a/**" : "a/b";
  EXPECT_EQ(warnings[0], fmt::format("Publisher declared on `a/b` which is included by multiple key_exprs in qos "
                                     "config ({}). Using qos config for `{}`",
                                     other, chosen));
}

// ---- Two nodes over TCP loopback.

TEST(PublicationOverTcp, PutsAndDeletesArriveWithTheirFields) {
  Samples samples;
  std::optional<Subscriber> sub;
  test::TwoNodes nodes =
      test::open_two_nodes([&](const Session& a) { sub = subscribe(a, "demo/**", samples, Locality::Remote); });
  ASSERT_TRUE(nodes.connecting.has_value());
  std::optional<Session>& b = nodes.connecting;
  QResult<KeyExpr> key = KeyExpr::try_from("demo/x").value().declare(b->downgrade(), true);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(test::wait_for_remote_subscriber(*b, *key));
  const SourceInfo source{.id = {.qid = b->qid(), .eid = 77}, .sn = 3};
  ASSERT_TRUE(b->put(*key, "hello")
                  .encoding(Encoding::from("text/plain"))
                  .attachment(bytes_of("att"))
                  .source_info(source)
                  .wait()
                  .has_value());
  ASSERT_TRUE(b->delete_(*key).wait().has_value());
  auto got = samples.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key_expr.as_str(), "demo/x");
  EXPECT_EQ(got[0].kind, SampleKind::Put);
  EXPECT_EQ(got[0].payload, bytes_of("hello"));
  EXPECT_EQ(got[0].encoding, Encoding::from("text/plain"));
  ASSERT_TRUE(got[0].attachment.has_value());
  EXPECT_EQ(*got[0].attachment, bytes_of("att"));
  EXPECT_EQ(got[0].source_info, source);
  EXPECT_EQ(got[1].kind, SampleKind::Delete);
  EXPECT_TRUE(got[1].payload.is_empty());
  EXPECT_EQ(got[1].encoding, Encoding());
}

}  // namespace
}  // namespace qurel
