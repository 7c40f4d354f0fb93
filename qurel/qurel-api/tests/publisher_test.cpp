// Publishers: their interests (shared by one key, by a configured aggregate, never by a
// session-local publisher), the QoS overwrite applied at declaration, puts under the declared
// expression id, the session's bookkeeping, and a publisher outliving its session.
#include <qurel/api/publication.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/api/subscriber.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/message/interest.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publisher_state.hpp"
#include "pubsub_support.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using api::testing::FakeRuntime;
using test::Samples;
using test::declare;
using test::subscribe;

std::vector<message::Interest> interests(const FakeRuntime& runtime) {
  std::vector<message::Interest> out;
  for (const auto& r : runtime.faces().at(0).face->received()) {
    if (const auto* i = std::get_if<message::Interest>(&r)) out.push_back(*i);
  }
  return out;
}

std::vector<message::Push> pushes(const FakeRuntime& runtime) {
  std::vector<message::Push> out;
  for (const auto& r : runtime.faces().at(0).face->received()) {
    if (const auto* p = std::get_if<std::pair<message::Push, protocol::Reliability>>(&r)) out.push_back(p->first);
  }
  return out;
}


TEST(PublisherInterests, PublishersOfOneKeyShareOneInterest) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Publisher first = declare(s, "a/b");
  Publisher second = declare(s, "a/b");
  auto sent = interests(*runtime);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, first.id());
  EXPECT_EQ(sent[0].mode, message::InterestMode::CurrentFuture);
  EXPECT_EQ(sent[0].options.as_u8(), 0x03);
  EXPECT_EQ(sent[0].ext_qos.as_u8(), 0x05);
  EXPECT_EQ(sent[0].wire_expr,
            message::WireExpr(first.key_expr().declaration()->expr_id(), "", message::Mapping::Sender));
  const std::uint32_t first_id = first.id();
  ASSERT_TRUE(std::move(first).undeclare().wait().has_value());
  EXPECT_EQ(interests(*runtime).size(), 1u);
  const std::uint32_t second_id = second.id();
  ASSERT_TRUE(std::move(second).undeclare().wait_callbacks(true).wait().has_value());
  sent = interests(*runtime);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].id, first_id);
  EXPECT_EQ(sent[1].mode, message::InterestMode::Final);
  EXPECT_FALSE(sent[1].wire_expr.has_value());
  // The bookkeeping is gone: a second undeclaration fails.
  auto again = undeclare_publisher_inner(s.downgrade(), second_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Unable to find publisher");
  EXPECT_TRUE(again.error().is<EntityNotFound>());
}

TEST(PublisherInterests, LocalPublishersAggregatesAndDistinctTexts) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime, {}, {OwnedKeyExpr::try_from("a/**").value()});
  Publisher local = declare(s, "a/b", Locality::SessionLocal);
  EXPECT_TRUE(interests(*runtime).empty());
  Publisher b = declare(s, "a/b");
  Publisher c = declare(s, "a/c");
  Publisher star = declare(s, "z/*");
  Publisher x = declare(s, "z/x");  // intersects z/* but another text: its own interest
  auto sent = interests(*runtime);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].id, b.id());
  EXPECT_EQ(sent[0].wire_expr, message::WireExpr(0, "a/**", message::Mapping::Sender));
  EXPECT_EQ(sent[1].id, star.id());
  EXPECT_EQ(sent[2].id, x.id());
  // The local one never joined: undeclaring it and one of the aggregate's sends nothing.
  ASSERT_TRUE(std::move(local).undeclare().wait().has_value());
  ASSERT_TRUE(std::move(b).undeclare().wait().has_value());
  EXPECT_EQ(interests(*runtime).size(), 3u);
  ASSERT_TRUE(std::move(c).undeclare().wait().has_value());
  sent = interests(*runtime);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].id, sent[0].id);
  EXPECT_EQ(sent[3].mode, message::InterestMode::Final);
}

using test::runtime_with_qos;

TEST(PublisherQoS, TheOverwriteIsAppliedAtDeclaration) {
  {
    auto runtime = runtime_with_qos("[{key_exprs: ['a/**'], config: {priority: 'real_time'}}]");
    Session s = Session::init(runtime);
    QResult<Publisher> p = s.declare_publisher(KeyExpr::try_from("a/b"))
                               .with_express(true)
                               .with_congestion_control(CongestionControl::Block)
                               .with_reliability(Reliability::BestEffort)
                               .wait();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->priority(), Priority::RealTime);
    EXPECT_TRUE(p->express());
    EXPECT_EQ(p->congestion_control(), CongestionControl::Block);
    EXPECT_EQ(p->reliability(), Reliability::BestEffort);
    ASSERT_TRUE(p->put("v").wait().has_value());
    EXPECT_EQ(pushes(*runtime).at(0).ext_qos.as_u8(), 0x01 | 0x18);
  }
  {
    auto runtime = runtime_with_qos("[{key_exprs: ['a/**'], config: {priority: 'background'}},"
                                    " {key_exprs: ['a/b'], config: {priority: 'real_time'}}]");
    Session s = Session::init(runtime);
    log::CaptureSink sink;
    Publisher p = declare(s, "a/b");
    std::vector<std::string> warnings;
    for (const auto& line : sink.lines()) {
      if (line.level == log::Level::warn && line.target == kSessionLog) warnings.push_back(line.text);
    }
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_TRUE(p.priority() == Priority::RealTime || p.priority() == Priority::Background);
    const bool exact = p.priority() == Priority::RealTime;
    EXPECT_EQ(warnings[0], fmt::format("Publisher declared on `a/b` which is included by multiple key_exprs in qos "
                                       "config ({}). Using qos config for `{}`",
                                       exact ? "a/**" : "a/b", exact ? "a/b" : "a/**"));
  }
}

TEST(PublisherPuts, GoOutUnderTheDeclaredIdAndReachLocalSubscribersThroughItsResource) {
  auto runtime = std::make_shared<FakeRuntime>();
  Session s = Session::init(runtime);
  Samples samples;
  Subscriber sub = subscribe(s, "a/*", samples);  // declared before the publisher's resource
  QResult<Publisher> p = s.declare_publisher(KeyExpr::try_from("a/b")).encoding_of(Encoding::from("text/plain")).wait();
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->put("v").wait().has_value());
  auto sent = pushes(*runtime);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].wire_expr, message::WireExpr(p->key_expr().declaration()->expr_id(), "", message::Mapping::Sender));
  EXPECT_EQ(std::get<message::Put>(sent[0].payload).encoding, Encoding::from("text/plain").to_wire());
  // Found through the resource's list: take the subscriber out of the table but not the list,
  // and it is still reached.
  SessionAccess::inner(s)->write()->subscribers.clear();
  ASSERT_TRUE(p->put("w").wait().has_value());
  auto got = samples.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].key_expr.as_str(), "a/b");
  EXPECT_EQ(got[1].encoding, Encoding::from("text/plain"));
}

TEST(PublisherLifecycle, APublisherDoesNotKeepItsSessionOpen) {
  auto runtime = std::make_shared<FakeRuntime>();
  std::optional<Session> s = Session::init(runtime);
  Publisher p = declare(*s, "a/b");
  s.reset();  // the last handle: the session closes
  const std::size_t sent = runtime->faces()[0].face->size();
  EXPECT_EQ(api::testing::closes(*runtime->faces()[0].face), 1u);
  log::CaptureSink sink;
  { Publisher gone = std::move(p); }
  EXPECT_TRUE(sink.lines().empty());
  EXPECT_EQ(runtime->faces()[0].face->size(), sent);
}

}  // namespace
}  // namespace qurel
