// Faces closing through the routing core: what a face declared leaves with it, an id it
// declared again on another key included, for a broker's session face and a client's
// upstream face.
#include <qurel/message/response_final.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/scripted_face.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "broker_fixture.hpp"

namespace qurel::net::routing::hat {
namespace {

using namespace test;
using message::DeclareQueryable;
using message::DeclareSubscriber;
using message::DeclareToken;
using message::InterestMode;
using message::InterestOptions;
using message::UndeclareToken;

// Whether the resource tree still holds a node named `expr` (a node stays while a face context
// or a declaration holds it).
bool in_tree(TestNode& node, std::string_view expr) {
  auto t = node.tables()->tables.read(kTablesLockPoisoned);
  return Resource::get_resource_ref(t->data.root_res, expr) != nullptr;
}

// Id 1 of one kind declared on k/a, then again on k/b, as one party sends it.
struct Redeclared {
  const char* kind;
  message::DeclareBody (*on)(std::string_view key);
};

const Redeclared kSubscriber{"subscriber", [](std::string_view k) -> message::DeclareBody {
                               return DeclareSubscriber{1, key(k)};
                             }};
const Redeclared kQueryable{"queryable", [](std::string_view k) -> message::DeclareBody {
                              return DeclareQueryable{1, key(k), message::QueryableInfoType{true, 0}};
                            }};
const Redeclared kToken{"token", [](std::string_view k) -> message::DeclareBody { return DeclareToken{1, key(k)}; }};

TEST(ClosingFaces, AnIdDeclaredAgainElsewhereLeavesWithTheBrokersFace) {
  for (const Redeclared& row : {kSubscriber, kQueryable, kToken}) {
    SCOPED_TRACE(row.kind);
    auto node = broker_node();
    ASSERT_TRUE(node);
    TestNode::Session closing = node->session();
    TestNode::Session watcher = node->session();
    interest(*watcher.face, 1, InterestMode::CurrentFuture, InterestOptions::tokens(), "k/**");
    declare(*closing.face, row.on("k/a"));
    declare(*closing.face, row.on("k/b"));
    const std::size_t tokens = bodies<DeclareToken>(declares(*watcher.primitives)).size();
    ASSERT_EQ(tokens, row.kind == kToken.kind ? 2u : 0u) << "each token is told to the watching session";

    closing.face->send_close();
    EXPECT_FALSE(in_tree(*node, "k/a")) << "the closed face still holds the key its id left";
    EXPECT_EQ(bodies<UndeclareToken>(declares(*watcher.primitives)).size(), tokens);
    // Data and queries on that key reach nobody; the query ends at once.
    message::Push put = put_on("k/a");
    watcher.face->send_push(put, protocol::Reliability::Reliable);
    message::Request query = request_of(7, "k/a");
    watcher.face->send_request(query);
    TestNode::settle();
    EXPECT_TRUE(pushes(*closing.primitives).empty());
    EXPECT_TRUE(sent_as<message::Request>(*closing.primitives).empty());
    std::vector<message::RequestId> finals;
    for (const auto& final : sent_as<message::ResponseFinal>(*watcher.primitives)) finals.push_back(final.rid);
    EXPECT_EQ(finals, std::vector<message::RequestId>{7});
  }
}

// (A queryable id declared again keeps its first resource on a client: nothing is left behind.)
TEST(ClosingFaces, AnIdDeclaredAgainElsewhereLeavesWithTheClientsUpstreamFace) {
  for (const Redeclared& row : {kSubscriber, kToken}) {
    SCOPED_TRACE(row.kind);
    auto node = broker_client_node("c1");
    ASSERT_TRUE(node);
    auto up =
        ScriptedFace::open(*node, {.region = kNorth, .bound = protocol::Bound::North, .whatami = WhatAmI::Router});
    ASSERT_TRUE(up) << up.error();
    TestNode::Session session = node->session();
    interest(*session.face, 1, InterestMode::Future, InterestOptions::tokens(), "k/**");
    ASSERT_TRUE((*up)->inject(declare_of(row.on("k/a"))));
    ASSERT_TRUE((*up)->inject(declare_of(row.on("k/b"))));
    const std::size_t tokens = bodies<DeclareToken>(declares(*session.primitives)).size();
    ASSERT_EQ(tokens, row.kind == kToken.kind ? 2u : 0u) << "each token is told to the watching session";

    (*up)->face().send_close();
    EXPECT_FALSE(in_tree(*node, "k/a")) << "the closed face still holds the key its id left";
    EXPECT_EQ(bodies<UndeclareToken>(declares(*session.primitives)).size(), tokens);
    // The closed face's transport still takes what is sent: nothing may be.
    message::Push put = put_on("k/a");
    session.face->send_push(put, protocol::Reliability::Reliable);
    TestNode::settle();
    EXPECT_TRUE((*up)->sent_of<message::Push>().empty());
  }
}

}  // namespace
}  // namespace qurel::net::routing::hat
