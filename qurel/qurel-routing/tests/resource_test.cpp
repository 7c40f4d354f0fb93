#include "routing_test_support.hpp"

#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/recording_e_primitives.hpp>
#include <qurel/net/testing/resources.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace qurel::net::routing {
namespace {

using protocol::Region;
using testing::RecordingEPrimitives;
using testing::TestNode;

class ResourceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = TestNode::create("{mode: 'router', id: 'ab'}");
    ASSERT_TRUE(node) << node.error();
    node_ = std::move(*node);
  }

  TablesLock& lock() { return *node_->tables(); }
  std::shared_ptr<Resource> reg(std::string_view expr) { return testing::register_resource(lock(), expr); }
  std::shared_ptr<Resource> ref(std::string_view expr) {
    return Resource::get_resource_ref(lock().tables.read()->data.root_res, expr);
  }

  // The expressions of get_matches(key), sorted.
  std::vector<std::string> matches_of(std::string_view key) {
    auto tables = lock().tables.read();
    std::vector<std::string> out;
    for (const auto& weak : Resource::get_matches(tables->data, *keyexpr::try_from(key))) out.push_back(weak.lock()->expr());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A face of `region` that is not a session, sending through recording primitives.
  struct TestFace {
    std::shared_ptr<FaceState> state;
    std::shared_ptr<RecordingEPrimitives> primitives;
  };
  TestFace face_in(const Region& region) {
    auto primitives = std::make_shared<RecordingEPrimitives>();
    auto tables = lock().tables.write();
    const FaceId id = tables->data.face_counter++;
    auto state = FaceStateBuilder(id, *protocol::QurelIdProto::from_str("cd"), region, protocol::Bound::North,
                                  primitives, HatFaces{})
                     .build();
    tables->data.faces.emplace(id, state);
    return TestFace{state, primitives};
  }

  std::unique_ptr<TestNode> node_;
};

TEST_F(ResourceTree, MakeResourceCreatesThePathRegistersItsEndAndLogsOnce) {
  log::set_filter("qurel::net::routing::dispatcher::resource=debug");
  log::CaptureSink sink;
  auto ab = reg("a/b");
  auto again = reg("a/b");
  log::set_filter("");
  EXPECT_EQ(again, ab);
  const auto lines = sink.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const log::CapturedLine& l) { return l.text.find("Register resource") != std::string::npos; }), 1);
  EXPECT_TRUE(sink.contains("Register resource a/b"));
  auto a = ref("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->has_context());
  EXPECT_TRUE(ab->has_context());
  EXPECT_EQ(ab->parent(), a);
  EXPECT_EQ(ab->chunk(), "/b");
  EXPECT_EQ(a->chunk(), "a");
  // One strategy context per region of the tables.
  EXPECT_EQ(ab->context->hats.size(), lock().tables.read()->hats.size());

  // From a/b, the suffix c continues the chunk: the sibling a/bc.
  std::shared_ptr<Resource> abc;
  {
    auto tables = lock().tables.write();
    abc = Resource::make_resource(*tables, ab, "c");
  }
  EXPECT_EQ(abc->expr(), "a/bc");
  EXPECT_EQ(abc->parent(), a);
  EXPECT_EQ(Resource::get_resource_ref(ab, "c"), abc);
  EXPECT_EQ(Resource::get_resource_ref(ab, ""), ab);
  EXPECT_EQ(Resource::get_resource_ref(ab, "/x"), nullptr);
}

TEST_F(ResourceTree, ATrailingSlashMakesASlashChunkThatMatchingPassesThrough) {
  auto slash = reg("a/");
  auto under = reg("a//c");
  EXPECT_EQ(slash->chunk(), "/");
  EXPECT_EQ(slash->parent(), ref("a"));
  // Invalid expressions are registered with themselves as their only match.
  ASSERT_EQ(slash->context->matches.size(), 1u);
  EXPECT_EQ(slash->context->matches[0].lock(), slash);
  // The "/" node is walked through, never tested or returned itself.
  EXPECT_EQ(matches_of("a/**"), (std::vector<std::string>{"a//c"}));
  EXPECT_EQ(matches_of("a/c"), (std::vector<std::string>{"a//c"}));
}

TEST_F(ResourceTree, NonwildPrefixSplitsAtTheFirstWildcardChunk) {
  struct Row {
    const char* expr;
    const char* prefix;  // nullptr: none
    const char* rest;
  };
  const std::vector<Row> rows = {
      {"a/*/c", "a", "/*/c"},
      {"a/b", "a/b", ""},
      {"*/c", nullptr, "*/c"},
      {"a/b$*/c", "a", "/b$*/c"},
      {"a/b/**", "a/b", "/**"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expr);
    auto res = reg(row.expr);
    auto [prefix, rest] = Resource::nonwild_prefix(res);
    if (row.prefix == nullptr) {
      EXPECT_EQ(prefix, nullptr);
    } else {
      ASSERT_NE(prefix, nullptr);
      EXPECT_EQ(prefix->expr(), row.prefix);
    }
    EXPECT_EQ(rest, row.rest);
  }
}

TEST_F(ResourceTree, GetMatchesHandlesDoubleStarsOnBothSides) {
  for (const char* expr : {"a", "a/b", "a/*", "a/**", "b/c/d", "a/b/c", "x$*/y"}) reg(expr);
  struct Row {
    const char* key;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"**", {"a", "a/*", "a/**", "a/b", "a/b/c", "b/c/d", "x$*/y"}},
      // ** matches zero chunks: a itself.
      {"a/**", {"a", "a/*", "a/**", "a/b", "a/b/c"}},
      {"a/b", {"a/*", "a/**", "a/b"}},
      {"a/b/c", {"a/**", "a/b/c"}},
      {"xyz/y", {"x$*/y"}},
      {"*/c/**", {"a/*", "a/**", "b/c/d"}},
      {"q", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(matches_of(row.key), row.expected) << row.key;
}

// Random trees against a brute-force scan: the tree walk must find exactly the registered
// resources whose expressions intersect the key, and the registration's match lists must stay
// symmetric.
TEST_F(ResourceTree, GetMatchesEqualsABruteForceScanOnRandomTrees) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> chunks = {"a", "b", "ab", "a$*", "$*b", "*", "**", "c"};
  auto random_expr = [&](bool allow_invalid) {
    std::string expr;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) expr += '/';
      expr += chunks[rng() % chunks.size()];
    }
    if (allow_invalid && rng() % 10 == 0) expr += '/';  // "a/" style: a "/" chunk
    return expr;
  };
  std::vector<std::shared_ptr<Resource>> registered;
  std::set<std::string> valid;
  for (int i = 0; i < 300; ++i) {
    const std::string expr = random_expr(true);
    const bool trailing_slash = expr.back() == '/';
    // Valid expressions, and valid ones with a trailing "/" (whose "/" node matching walks
    // through and never returns).
    if (check_keyexpr(trailing_slash ? std::string_view(expr).substr(0, expr.size() - 1) : expr)) continue;
    registered.push_back(reg(expr));
    if (!trailing_slash) valid.insert(expr);
  }
  EXPECT_GT(valid.size(), 100u);
  int compared = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string key = random_expr(false);
    if (check_keyexpr(key)) continue;
    std::vector<std::string> brute;
    for (const std::string& expr : valid) {
      if (keyexpr::from_str_unchecked(expr).intersects(keyexpr::from_str_unchecked(key))) brute.push_back(expr);
    }
    const std::vector<std::string> walked = matches_of(key);
    std::vector<std::string> missing, extra;
    std::set_difference(brute.begin(), brute.end(), walked.begin(), walked.end(), std::back_inserter(missing));
    std::set_difference(walked.begin(), walked.end(), brute.begin(), brute.end(), std::back_inserter(extra));
    ASSERT_TRUE(missing.empty() && extra.empty())
        << "key " << key << ": missing " << ::testing::PrintToString(missing) << ", extra "
        << ::testing::PrintToString(extra);
    ++compared;
  }
  EXPECT_GT(compared, 100);
  // Symmetric, without duplicates, each list holding its own resource.
  for (const auto& res : registered) {
    std::set<const Resource*> seen;
    bool self = false;
    for (const auto& weak : res->context->matches) {
      auto match = weak.lock();
      ASSERT_TRUE(match);
      EXPECT_TRUE(seen.insert(match.get()).second) << res->expr() << " lists " << match->expr() << " twice";
      self |= match == res;
      EXPECT_TRUE(Resource::matches(match, res)) << match->expr() << " does not list " << res->expr();
    }
    EXPECT_TRUE(self) << res->expr();
  }
}

TEST_F(ResourceTree, BestKeyTakesTheDeepestIdAndTheFacesOwnIdFirst) {
  auto abc = reg("a/b/c");
  auto a = ref("a");
  auto face = face_in(Region::north());
  auto root = lock().tables.read()->data.root_res;
  const std::string suffix = "a/b/c";
  {
    auto tables = lock().tables.write();
    auto ctx = std::make_shared<FaceContext>(face.state);
    ctx->local_expr_id = 5;
    a->face_ctxs.insert(face.state->id, ctx);
  }
  auto key = Resource::get_best_key(root, suffix, face.state->id);
  EXPECT_EQ(key, message::WireExpr(5, "/b/c", message::Mapping::Sender));
  EXPECT_TRUE(key.is_borrowed());
  EXPECT_EQ(key.suffix().data(), suffix.data() + 1);

  (*a->face_ctxs.get(face.state->id))->remote_expr_id = 9;
  EXPECT_EQ(Resource::get_best_key(root, suffix, face.state->id), message::WireExpr(9, "/b/c", message::Mapping::Receiver));
  // Found above the resource: a new text of the rest of the expression and the suffix.
  auto above = Resource::get_best_key(abc, "/d", face.state->id);
  EXPECT_EQ(above, message::WireExpr(9, "/b/c/d", message::Mapping::Receiver));
  EXPECT_FALSE(above.is_borrowed());
  // Another face knows no id: the full expression.
  EXPECT_EQ(Resource::get_best_key(abc, "/d", face.state->id + 100),
            message::WireExpr(0, "a/b/c/d", message::Mapping::Sender));
}

TEST_F(ResourceTree, DeclKeyDeclaresTheNonWildPrefixOnceTowardFacesThatWantIds) {
  auto res = reg("a/b/*");
  auto north = face_in(Region::north());
  // Decided under the write lock, sent once it is released.
  auto decl = [&](const TestFace& face) {
    DeclarationSink sink;
    message::WireExpr key;
    {
      auto tables = lock().tables.write();
      key = Resource::decl_key(res, face.state, sink);
    }
    sink.deliver();
    return key;
  };
  const message::WireExpr first = decl(north);
  ASSERT_EQ(north.primitives->declares().size(), 1u);
  const auto sent = north.primitives->declares()[0];
  const auto* body = std::get_if<message::DeclareKeyExpr>(&sent.msg.body);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->wire_expr, message::WireExpr(0, "a/b", message::Mapping::Sender));
  EXPECT_EQ(sent.full_expr, "a/b");
  EXPECT_EQ(sent.msg.ext_qos, message::QoSType::declare());
  EXPECT_FALSE(sent.msg.interest_id.has_value());
  EXPECT_EQ(first, message::WireExpr(body->id, "/*", message::Mapping::Sender));
  EXPECT_EQ(*north.state->local_mappings.get(body->id), ref("a/b"));
  // The second time: the stored id, nothing sent.
  EXPECT_EQ(decl(north), first);
  EXPECT_EQ(north.primitives->size(), 1u);

  // A session face always gets the full expression.
  auto session = node_->session();
  EXPECT_EQ(decl(TestFace{session.face->state, session.primitives}), message::WireExpr(0, "a/b/*", message::Mapping::Sender));
  EXPECT_EQ(session.primitives->size(), 0u);

  // A Local face without a key-expression interest: the full expression; with one covering
  // every key, an id.
  auto local = face_in(Region::local());
  EXPECT_EQ(decl(local), message::WireExpr(0, "a/b/*", message::Mapping::Sender));
  EXPECT_EQ(local.primitives->size(), 0u);
  lock().tables.write()->data.faces.at(local.state->id)->remote_key_interests.emplace(1, nullptr);
  EXPECT_EQ(decl(local).scope(), 1);
  EXPECT_EQ(local.primitives->size(), 1u);

  // No free id: the full expression and nothing declared.
  auto full = face_in(Region::north());
  {
    auto tables = lock().tables.write();
    for (std::uint32_t i = 1; i <= 65535; ++i) full.state->remote_mappings.insert(static_cast<message::ExprId>(i), res);
  }
  EXPECT_EQ(decl(full), message::WireExpr(0, "a/b/*", message::Mapping::Sender));
  EXPECT_EQ(full.primitives->size(), 0u);
  EXPECT_EQ(full.state->local_mappings.size(), 0u);
}

// Through a sink the DeclareKeyExpr leaves at delivery, ahead of the sink's declarations, and
// the data path names the key in full until then: a face cannot resolve an id it was not told.
TEST_F(ResourceTree, DeclKeyThroughASinkLeavesAtDeliveryAndTheDataPathWaitsForIt) {
  auto res = reg("a/b/*");
  auto prefix = ref("a/b");
  auto north = face_in(Region::north());
  auto decl = [&](DeclarationSink& sink) {
    auto tables = lock().tables.write();
    return Resource::decl_key(res, north.state, sink);
  };
  auto data_key = [&] {
    auto tables = lock().tables.read();
    return Resource::get_best_key(prefix, "/x", north.state->id);
  };
  const message::WireExpr in_full(0, "a/b/x", message::Mapping::Sender);

  DeclarationSink first;
  const message::WireExpr key = decl(first);
  ASSERT_NE(key.scope(), 0);
  EXPECT_EQ(key, message::WireExpr(key.scope(), "/*", message::Mapping::Sender));
  first(north.primitives, RoutingContext<message::Declare>(
                              message::Declare{.interest_id = std::nullopt,
                                               .ext_qos = message::QoSType::declare(),
                                               .ext_tstamp = std::nullopt,
                                               .ext_nodeid = message::NodeIdType{},
                                               .body = message::DeclareSubscriber{1, key}},
                              "a/b/*"));
  EXPECT_EQ(north.primitives->size(), 0u) << "nothing leaves under the lock";
  EXPECT_EQ(data_key(), in_full);
  // Another call before the delivery: the same id, pushed by whichever sink delivers first.
  DeclarationSink second;
  EXPECT_EQ(decl(second), key);
  second.deliver();
  const auto sent = north.primitives->declares();
  ASSERT_EQ(sent.size(), 1u);
  const auto* declared = std::get_if<message::DeclareKeyExpr>(&sent[0].msg.body);
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(declared->id, key.scope());
  EXPECT_EQ(declared->wire_expr, message::WireExpr(0, "a/b", message::Mapping::Sender));
  EXPECT_EQ(data_key(), message::WireExpr(key.scope(), "/x", message::Mapping::Sender));
  first.deliver();
  ASSERT_EQ(north.primitives->declares().size(), 2u) << "declared once";
  EXPECT_TRUE(std::holds_alternative<message::DeclareSubscriber>(north.primitives->declares()[1].msg.body));

  // A sink dropped unsent (a failed call): the id stays hidden until a later sink sends it.
  auto other = reg("c/d");
  DeclarationSink dropped;
  message::WireExpr other_key;
  {
    auto tables = lock().tables.write();
    other_key = Resource::decl_key(other, north.state, dropped);
  }
  dropped.clear();
  auto other_data_key = [&] {
    auto tables = lock().tables.read();
    return Resource::get_best_key(other, "", north.state->id);
  };
  EXPECT_EQ(other_data_key(), message::WireExpr(0, "c/d", message::Mapping::Sender));
  DeclarationSink later;
  {
    auto tables = lock().tables.write();
    EXPECT_EQ(Resource::decl_key(other, north.state, later), other_key);
  }
  later.deliver();
  EXPECT_EQ(north.primitives->declares().size(), 3u);
  EXPECT_EQ(other_data_key(), message::WireExpr(other_key.scope(), "", message::Mapping::Sender));
}

TEST_F(ResourceTree, CleanPrunesExactlyTheUnheldBranchUpToTheRoot) {
  reg("a/d");
  auto wild = reg("a/*");
  std::weak_ptr<Resource> abc_weak, ab_weak;
  {
    auto abc = reg("a/b/c");
    abc_weak = abc;
    ab_weak = ref("a/b");
    auto face = face_in(Region::north());
    // A face's mapping holds a/b/c: it stays.
    {
      auto tables = lock().tables.write();
      face.state->remote_mappings.insert(3, abc);
      Resource::clean(abc);
    }
    EXPECT_TRUE(ref("a/b/c"));
    // Held by nothing else: a/b/c and its childless parent a/b go, a (with a/d) stays.
    auto tables = lock().tables.write();
    face.state->remove_remote_mapping(3);
    Resource::clean(abc);
  }
  EXPECT_FALSE(ref("a/b/c"));
  EXPECT_FALSE(ref("a/b"));
  EXPECT_TRUE(abc_weak.expired());
  EXPECT_TRUE(ab_weak.expired());
  EXPECT_TRUE(ref("a"));
  EXPECT_TRUE(ref("a/d"));
  // The pruned resource left the match lists it was in.
  for (const auto& weak : wild->context->matches) EXPECT_NE(weak.lock(), nullptr);
  EXPECT_EQ(matches_of("a/*"), (std::vector<std::string>{"a/*", "a/d"}));
  EXPECT_EQ(wild->context->matches.size(), 2u);
  // The root is never pruned.
  {
    auto tables = lock().tables.write();
    Resource::clean(tables->data.root_res);
    EXPECT_TRUE(tables->data.root_res);
  }
}

TEST(ResourceTreeClose, LeavesNoFaceOrResourceAlive) {
  std::vector<std::weak_ptr<Resource>> resources;
  std::vector<std::weak_ptr<FaceState>> faces;
  {
    auto node = TestNode::create("{}");
    ASSERT_TRUE(node);
    auto session = (*node)->session();
    faces.push_back(session.face->state);
    for (const char* expr : {"a/b", "a/*", "**", "x/y/z"}) {
      resources.push_back(testing::register_resource(*(*node)->tables(), expr));
    }
    auto tables = (*node)->tables()->tables.write();
    resources.push_back(tables->data.root_res);
    // Face and resources point at each other.
    auto res = resources[0].lock();
    session.face->state->remote_mappings.insert(1, res);
    auto ctx = std::make_shared<FaceContext>(session.face->state);
    ctx->remote_expr_id = 1;
    res->face_ctxs.insert(session.face->state->id, ctx);
  }
  for (const auto& weak : faces) EXPECT_TRUE(weak.expired());
  for (const auto& weak : resources) EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qurel::net::routing
