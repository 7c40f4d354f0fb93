#include "routing_test_support.hpp"

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/testing/test_node.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qurel::net::routing {
namespace {

using protocol::Region;
using protocol::WhatAmI;
using testing::TestNode;

using test::make_node;

TEST(Sessions, GetConsecutiveIdsInTheLocalRegionAsLocalClients) {
  auto node = make_node();
  auto first = node->session();
  auto second = node->session();
  const FaceState& a = *first.face->state;
  const FaceState& b = *second.face->state;
  EXPECT_EQ(b.id, a.id + 1);
  for (const FaceState* face : {&a, &b}) {
    EXPECT_EQ(face->region, Region::local());
    EXPECT_EQ(face->bound, protocol::Bound::North);
    EXPECT_EQ(face->whatami, WhatAmI::Client);
    EXPECT_TRUE(face->is_local);
    EXPECT_EQ(face->qid, node->qid());
    EXPECT_EQ(face->mcast_group, nullptr);
    const std::string display = fmt::format("{}", *face);
    EXPECT_EQ(display, "local/a1b2c3d4:" + std::to_string(face->id));
    EXPECT_EQ(fmt::format("{:?}", *face),
              fmt::format("FaceState {{ id: {}, qid: a1b2c3d4e5f6, region: Local }}", face->id));
  }
  {
    auto tables = node->tables()->tables.read();
    EXPECT_EQ(tables->data.faces.at(a.id), first.face->state);
    EXPECT_EQ(tables->data.faces.at(b.id), second.face->state);
    EXPECT_EQ(tables->data.face_counter, b.id + 1);
  }
  // The Local strategy was told of each session face and bumped its routes version each time.
  auto tables = node->tables()->tables.read();
  auto& local = dynamic_cast<testing::FloodHat&>(*tables->hats[Region::local()]);
  EXPECT_EQ(local.records().new_local_faces, (std::vector<FaceId>{a.id, b.id}));
  EXPECT_EQ(tables->data.hats[Region::local()].version, 2u);
  EXPECT_EQ(tables->data.routes_version, 2u);
  // Every strategy gave the face a context.
  EXPECT_EQ(a.hats.size(), tables->hats.size());
}

TEST(FaceIds, NextLocalIdIsTheSmallestFreeInBothDirections) {
  struct Row {
    const char* name;
    std::vector<message::ExprId> remote;
    std::vector<message::ExprId> local;
    std::optional<message::ExprId> next;
  };
  std::vector<message::ExprId> every_id;
  for (std::uint32_t i = 1; i <= 65535; ++i) every_id.push_back(static_cast<message::ExprId>(i));
  std::vector<message::ExprId> odd, even;
  for (message::ExprId i : every_id) (i % 2 ? odd : even).push_back(i);
  const std::vector<Row> rows = {
      {"fresh", {}, {}, 1},
      {"1, 2 by the peer, 3 by this node", {1, 2}, {3}, 4},
      {"only 2", {2}, {}, 1},
      {"all used", odd, even, std::nullopt},
      {"all but the last", {}, std::vector<message::ExprId>(every_id.begin(), every_id.end() - 1), 65535},
  };
  auto node = make_node();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = node->session();
    auto tables = node->tables()->tables.write();
    FaceState& face = *session.face->state;
    for (message::ExprId i : row.remote) face.remote_mappings.insert(i, tables->data.root_res);
    for (message::ExprId i : row.local) face.local_mappings.insert(i, tables->data.root_res);
    EXPECT_EQ(face.get_next_local_id(), row.next);
  }
}

// Allocation interleaved with the peer declaring and undeclaring ids: every id handed out is
// the lowest free one at that moment (so one freed below earlier allocations is reused first,
// and one the peer took again is skipped), and closing the mappings starts again from 1.
TEST(FaceIds, NextLocalIdStaysTheLowestFreeAcrossReleases) {
  auto node = make_node();
  auto session = node->session();
  auto tables = node->tables()->tables.write();
  FaceState& face = *session.face->state;
  const std::shared_ptr<Resource> root = tables->data.root_res;
  auto lowest_free = [&]() -> message::ExprId {
    message::ExprId id = 1;
    while (face.local_mappings.contains(id) || face.remote_mappings.contains(id)) ++id;
    return id;
  };
  auto allocate = [&] {
    const std::optional<message::ExprId> id = face.get_next_local_id();
    EXPECT_EQ(id, lowest_free());
    if (id) face.local_mappings.insert(*id, root);
  };

  // Scripted: the peer holds 2 and 4; this node gets 1, 3, 5; the peer frees 4 then 2 and
  // takes 2 back: 4 comes next, then 6.
  face.remote_mappings.insert(2, root);
  face.remote_mappings.insert(4, root);
  for (message::ExprId want : std::vector<message::ExprId>{1, 3, 5}) {
    EXPECT_EQ(face.get_next_local_id(), want);
    face.local_mappings.insert(want, root);
  }
  EXPECT_TRUE(face.remove_remote_mapping(4).has_value());
  EXPECT_TRUE(face.remove_remote_mapping(2).has_value());
  EXPECT_EQ(face.get_next_local_id(), 2);
  face.remote_mappings.insert(2, root);
  EXPECT_EQ(face.get_next_local_id(), 4);
  face.local_mappings.insert(4, root);
  EXPECT_EQ(face.get_next_local_id(), 6);
  EXPECT_FALSE(face.remove_remote_mapping(4).has_value());  // ours, not the peer's
  EXPECT_EQ(face.get_next_local_id(), 6);

  // A long mixed run against the plain search, the peer working among ids 1..96.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> op(0, 2);
  std::uniform_int_distribution<int> peer_id(1, 96);
  for (int step = 0; step < 3000; ++step) {
    const auto id = static_cast<message::ExprId>(peer_id(rng));
    switch (op(rng)) {
      case 0: allocate(); break;
      case 1: if (!face.remote_mappings.contains(id)) face.remote_mappings.insert(id, root); break;
      default: face.remove_remote_mapping(id); break;
    }
  }
  EXPECT_GT(face.local_mappings.size(), 96u);  // the run went past the peer's range

  face.clear_mappings(face.local_mappings);
  face.clear_mappings(face.remote_mappings);
  EXPECT_EQ(face.get_next_local_id(), 1);
}

TEST(WeakFaces, UpgradeOnlyWhileTablesAndStateLive) {
  auto node = make_node();
  WeakFace weak;
  {
    auto session = node->session();
    weak = session.face->downgrade();
    auto upgraded = weak.upgrade();
    ASSERT_TRUE(upgraded.has_value());
    EXPECT_EQ(upgraded->state, session.face->state);
    EXPECT_EQ(upgraded->tables, node->tables());
    node->tables()->tables.write()->data.faces.erase(session.face->state->id);
  }
  // The state is gone while the tables still exist.
  EXPECT_TRUE(weak.state.expired());
  EXPECT_FALSE(weak.tables.expired());
  EXPECT_FALSE(weak.upgrade().has_value());
}

using SessionsDeathTest = ::testing::Test;

TEST_F(SessionsDeathTest, AStrategyThatDeclaresTowardANewSessionFaceStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestNode::Options options;
        options.knobs = [](HatKind, const Region& region) {
          testing::FloodKnobs knobs;
          knobs.emit_from_new_local_face = region == Region::local();
          return knobs;
        };
        auto node = make_node("{}", std::move(options));
        node->session();
      },
      "no declarations should be pushed to new session faces");
}

}  // namespace
}  // namespace qurel::net::routing
