#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/entity_global_id.hpp>
#include <qurel/protocol/optional_debug.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/protocol/region_name.hpp>

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

using namespace qurel::protocol;

TEST(Bound, ConvertsOnlyZeroAndOne) {
  EXPECT_EQ(bound_try_from(0), Bound::North);
  EXPECT_EQ(bound_try_from(1), Bound::South);
  for (std::uint8_t bad : {2, 255}) {
    auto b = bound_try_from(bad);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().is<InvalidBoundError>());
    EXPECT_EQ(b.error().message(), "a u8-encoded bound should either be 0 (for 'north') or 1 (for 'south')");
  }
  EXPECT_EQ(fmt::format("{}", Bound::South), "south");
  EXPECT_EQ(bound_debug_name(Bound::North), "North");
}

TEST(Region, ComparesSouthByIndexAndRole) {
  EXPECT_EQ(Region::north(), Region::north());
  EXPECT_NE(Region::north(), Region::local());
  EXPECT_EQ(Region::south(2, WhatAmI::Peer), Region::south(2, WhatAmI::Peer));
  EXPECT_NE(Region::south(2, WhatAmI::Peer), Region::south(3, WhatAmI::Peer));
  EXPECT_NE(Region::south(2, WhatAmI::Peer), Region::south(2, WhatAmI::Client));
  EXPECT_NE(Region::south(0, WhatAmI::Router), Region::north());
  const std::unordered_set<Region> set = {Region::north(), Region::local(), Region::south(0, WhatAmI::Client),
                                          Region::south(0, WhatAmI::Client)};
  EXPECT_EQ(set.size(), 3u);
}

TEST(Region, DisplaysTheAdminFormAndTheDebugForm) {
  EXPECT_EQ(fmt::format("{}", Region::north()), "north");
  EXPECT_EQ(fmt::format("{}", Region::local()), "local");
  EXPECT_EQ(fmt::format("{}", Region::south(3, WhatAmI::Client)), "south:3:client");
  EXPECT_EQ(Region::local().debug_string(), "Local");
  EXPECT_EQ(Region::south(1, WhatAmI::Peer).debug_string(), "South { id: 1, mode: peer }");
}

TEST(RegionName, HoldsOneToThirtyTwoBytes) {
  EXPECT_EQ(RegionName::from_str("eu-west")->as_str(), "eu-west");
  EXPECT_TRUE(RegionName::from_str(std::string(32, 'r')).has_value());
  auto empty = RegionName::from_str("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "region names should be non-empty");
  auto long_name = RegionName::try_from(std::string(33, 'r'));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().message(), "region names should be at most 32 bytes");
  EXPECT_NE(*RegionName::from_str("a"), *RegionName::from_str("A"));
}

TEST(EntityGlobalIdProto, ShowsNodeAndEntityAndMarksPresence) {
  const EntityGlobalIdProto e{*QurelIdProto::from_str("ab12"), 7};
  EXPECT_EQ(fmt::format("{}", e), "ab12:7");
  EXPECT_EQ(fmt::format("{}", optional_debug(std::optional<EntityGlobalIdProto>(e))), "Some(ab12:7)");
  EXPECT_EQ(fmt::format("{}", optional_debug(std::optional<EntityGlobalIdProto>())), "None");
}

}  // namespace
