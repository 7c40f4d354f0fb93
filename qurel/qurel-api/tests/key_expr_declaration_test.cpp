// Wire declarations of prefixes over a session whose face records what it sends.
#include <qurel/api/key_expr.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/wire_expr.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bounded.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using api::testing::FakeRuntime;
using api::testing::RecordingPrimitives;

KeyExpr ke(std::string_view text) { return KeyExpr::try_from(text).value(); }

struct Node {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::optional<Session> session = Session::init(runtime);
  WeakSession weak = session->downgrade();
  std::vector<message::Declare> declares() const { return api::testing::declares(*runtime->faces().at(0).face); }
};

TEST(WireDeclarations, SharedTextsShareTheIdAndTheLastReleaseUndeclares) {
  Node n;
  auto first = ke("a/b").declare(n.weak, false);
  auto second = ke("a/b").declare(n.weak, false);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(first->declaration() && second->declaration());
  EXPECT_EQ(first->declaration()->expr_id(), 1);  // a session's first id
  EXPECT_EQ(second->declaration()->expr_id(), 1);
  EXPECT_EQ(SessionAccess::inner(*n.session)->read()->local_resources.get(1)->ref_count, 2u);
  const std::vector<message::Declare> sent = n.declares();
  ASSERT_EQ(sent.size(), 1u);
  const auto& declared = std::get<message::DeclareKeyExpr>(sent[0].body);
  EXPECT_EQ(declared.id, 1);
  EXPECT_EQ(declared.wire_expr, message::WireExpr(0, "a/b", message::Mapping::Sender));
  // Declaring an already declared key expression again changes nothing.
  EXPECT_EQ(first->declare(n.weak, false)->declaration(), first->declaration());

  ASSERT_TRUE(first->declaration()->undeclare().has_value());
  EXPECT_EQ(n.declares().size(), 1u);
  EXPECT_TRUE(first->declaration()->undeclare().has_value());  // a second release does nothing
  EXPECT_EQ(n.declares().size(), 1u);
  second = std::unexpected(QERR("released"));  // the last use goes: its destructor undeclares
  ASSERT_EQ(n.declares().size(), 2u);
  const message::Declare undeclared = n.declares()[1];
  EXPECT_EQ(std::get<message::UndeclareKeyExpr>(undeclared.body).id, 1);
  EXPECT_EQ(undeclared.ext_qos.as_u8(), 0x08);
  EXPECT_FALSE(undeclared.interest_id.has_value());
  EXPECT_EQ(undeclared.ext_nodeid.node_id, 0u);
  EXPECT_EQ(SessionAccess::inner(*n.session)->read()->local_resources.get(1), nullptr);
}

TEST(WireDeclarations, ATextWhoseDeclarationIsInFlightIsSharedOnlyWhenForced) {
  // The face blocks inside the first send_declare until the test has declared the same text
  // from another thread.
  auto runtime = std::make_shared<FakeRuntime>();
  std::promise<void> entered, proceed;
  auto proceed_future = proceed.get_future().share();
  std::atomic<bool> first = true;
  runtime->set_on_send([&](std::size_t, const RecordingPrimitives::Received&) {
    if (!first.exchange(false)) return;
    entered.set_value();
    proceed_future.wait();
  });
  Session s = Session::init(runtime);
  std::thread declaring([&] { ASSERT_TRUE(ke("x/y").declare(s.downgrade(), false).has_value()); });
  entered.get_future().wait();
  auto unforced = ke("x/y").declare(s.downgrade(), false);
  auto forced = ke("x/y").declare(s.downgrade(), true);
  proceed.set_value();
  declaring.join();
  ASSERT_TRUE(unforced.has_value() && forced.has_value());
  EXPECT_EQ(unforced->declaration(), nullptr);
  ASSERT_NE(forced->declaration(), nullptr);
  EXPECT_EQ(forced->declaration()->expr_id(), 1);
  EXPECT_EQ(api::testing::declares(*runtime->faces().at(0).face).size(), 1u);
}

TEST(WireDeclarations, NonWildPrefixesAndWireForms) {
  Node n, other;
  auto ab_star = n.session->declare_nonwild_prefix(ke("a/b/*"));
  ASSERT_TRUE(ab_star.has_value());
  ASSERT_NE(ab_star->declaration(), nullptr);
  EXPECT_EQ(ab_star->declaration()->prefix_len(), 3u);
  EXPECT_EQ(std::get<message::DeclareKeyExpr>(n.declares().at(0).body).wire_expr.suffix(), "a/b");
  auto star_a = n.session->declare_nonwild_prefix(ke("*/a"));
  ASSERT_TRUE(star_a.has_value());
  EXPECT_EQ(star_a->declaration(), nullptr);
  EXPECT_EQ(n.declares().size(), 1u);
  // Declared again: unchanged, nothing sent.
  EXPECT_EQ(n.session->declare_nonwild_prefix(*ab_star)->declaration(), ab_star->declaration());

  const KeyExpr abc = ke("a/b/c").with_declaration(ab_star->declaration());
  EXPECT_EQ(abc.to_wire(n.weak), message::WireExpr(1, "/c", message::Mapping::Sender));
  EXPECT_TRUE(abc.to_wire(n.weak).is_borrowed());
  EXPECT_EQ(abc.to_wire(other.weak), message::WireExpr(0, "a/b/c", message::Mapping::Sender));
}

TEST(WireDeclarations, ReleaseErrors) {
  Node n;
  auto held = ke("k").declare(n.weak, false).value();
  // An id the session does not hold.
  KeyExprWireDeclaration stray(SessionAccess::inner(*n.session), 1, 42);
  QResult<void> unknown = stray.undeclare();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), fmt::format("Unknown prefix id: 42 for session: {}", n.runtime->qid()));
  EXPECT_TRUE(unknown.error().is<EntityNotFound>());

  // The last Session handle goes while the declaration lives: the session closes, and the
  // release finds it closed (its destructor ignores that).
  n.session.reset();
  QResult<void> closed = held.declaration()->undeclare();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is<SessionClosedError>());
  EXPECT_EQ(api::testing::closes(*n.runtime->faces()[0].face), 1u);
  auto refused = ke("k2").declare(n.weak, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<SessionClosedError>());
}

TEST(WireDeclarations, PastTheLastIdNothingIsDeclared) {
  Node n;
  SessionAccess::inner(*n.session)->expr_id_counter.store(65535);
  auto last = ke("last").declare(n.weak, false);
  ASSERT_TRUE(last.has_value());
  ASSERT_NE(last->declaration(), nullptr);
  EXPECT_EQ(last->declaration()->expr_id(), 65535);
  for (const char* text : {"past", "past/again"}) {
    auto past = ke(text).declare(n.weak, false);
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(past->declaration(), nullptr);
    EXPECT_EQ(past->to_wire(n.weak), message::WireExpr(0, text, message::Mapping::Sender));
  }
  EXPECT_EQ(n.declares().size(), 1u);
  EXPECT_EQ(SessionAccess::inner(*n.session)->read()->local_resources.get(0), nullptr);
}

TEST(WireDeclarations, AFaceThatCallsBackIntoTheSessionDoesNotDeadlock) {
  // Routing answers some declarations at once on the same thread; the session must not hold its
  // state lock across the call.
  auto runtime = std::make_shared<FakeRuntime>();
  std::weak_ptr<SessionInner> inner;
  runtime->set_on_send([&](std::size_t, const RecordingPrimitives::Received&) {
    net::routing::RoutingContext<message::Declare> ctx(message::Declare{});
    runtime->faces().at(0).session->send_declare(ctx);
    if (auto s = inner.lock()) (void)s->write()->local_resources.size();
  });
  test::bounded([&] {
    Session s = Session::init(runtime);
    inner = SessionAccess::inner(s);
    auto declared = ke("r/e").declare(s.downgrade(), false);
    ASSERT_TRUE(declared.has_value());
    ASSERT_NE(declared->declaration(), nullptr);
    EXPECT_TRUE(declared->declaration()->undeclare().has_value());
    EXPECT_EQ(api::testing::declares(*runtime->faces().at(0).face).size(), 2u);
  });
}

}  // namespace
}  // namespace qurel
