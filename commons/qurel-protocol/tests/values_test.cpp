#include <qurel/protocol/congestion_control.hpp>
#include <qurel/protocol/priority.hpp>
#include <qurel/protocol/priority_range.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/protocol/whatami_matcher.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace qurel::protocol;

TEST(WhatAmI, ReadsAndWritesTheThreeNamesOnly) {
  for (WhatAmI w : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) {
    auto back = whatami_from_str(fmt::format("{}", w));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, w);
    EXPECT_EQ(whatami_from_u8(static_cast<std::uint8_t>(w)), w);
    EXPECT_EQ(whatami_from_wire_code(whatami_to_wire_code(w)), w);
  }
  EXPECT_EQ(whatami_to_wire_code(WhatAmI::Client), 2);
  EXPECT_EQ(whatami_from_u8(3), std::nullopt);
  EXPECT_EQ(whatami_from_wire_code(3), std::nullopt);
  auto bad = whatami_from_str("Router");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown variant `Router`, expected one of `router`, `peer`, `client`");
}

TEST(WhatAmIMatcher, HoldsRoleBitsBehindTheMarker) {
  EXPECT_EQ(WhatAmIMatcher::empty().to_u8(), 0x80);
  EXPECT_TRUE(WhatAmIMatcher::empty().is_empty());
  EXPECT_EQ(WhatAmIMatcher::all().to_u8(), 0x87);

  const WhatAmIMatcher m = WhatAmIMatcher().with(WhatAmI::Client).with(WhatAmI::Router).with(WhatAmI::Client);
  EXPECT_EQ(m.to_u8(), 0x85);
  EXPECT_TRUE(m.matches(WhatAmI::Router));
  EXPECT_FALSE(m.matches(WhatAmI::Peer));
  EXPECT_EQ(m.roles(), (std::vector<WhatAmI>{WhatAmI::Router, WhatAmI::Client}));
  EXPECT_EQ(fmt::format("{}", m), "router|client");

  // A scout byte may carry noise above the role bits.
  EXPECT_EQ(WhatAmIMatcher::from_role_bits(0x7A).to_u8(), 0x82);
  EXPECT_EQ(WhatAmIMatcher::from_role_bits(0x03).role_bits(), 0x03);
}

TEST(Priority, ConvertsBytesUpToSeven) {
  for (unsigned v = 0; v < 8; ++v) {
    auto p = priority_try_from(static_cast<std::uint8_t>(v));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(static_cast<unsigned>(*p), v);
    EXPECT_EQ(priority_from_name(priority_name(*p)), *p);
  }
  EXPECT_FALSE(priority_try_from(8).has_value());
  EXPECT_FALSE(priority_try_from(255).has_value());
  EXPECT_EQ(fmt::format("{}", Priority::InteractiveHigh), "InteractiveHigh");
  EXPECT_EQ(kDefaultPriority, Priority::Data);
}

TEST(PriorityRange, ParsesTwoPrioritiesJoinedByAHyphen) {
  auto r = PriorityRange::from_str("1-7");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->start(), Priority::RealTime);
  EXPECT_EQ(r->end(), Priority::Background);
  EXPECT_FALSE(r->contains(Priority::Control));
  EXPECT_TRUE(r->contains(Priority::RealTime));
  EXPECT_TRUE(r->contains(Priority::Background));
  EXPECT_EQ(fmt::format("{}", *r), "1-7");
  EXPECT_EQ(*r, *PriorityRange::make(Priority::RealTime, Priority::Background));

  auto single = PriorityRange::from_str("3-3");
  ASSERT_TRUE(single.has_value());
  EXPECT_TRUE(single->contains(Priority::InteractiveLow));
  EXPECT_FALSE(single->contains(Priority::DataHigh));

  for (std::string_view bad : {"7", "1-", "-1", "a-b", "1-8", "5-2", "", "1-2-3", "1--2"}) {
    auto r2 = PriorityRange::from_str(bad);
    ASSERT_FALSE(r2.has_value()) << bad;
    EXPECT_NE(r2.error().message().find(fmt::format("`{}`", bad)), std::string::npos) << r2.error().message();
  }
  EXPECT_FALSE(PriorityRange::make(Priority::Data, Priority::RealTime).has_value());
}

TEST(Reliability, ReadsZeroOrOneAsAnUnsignedByte) {
  struct Case {
    std::string_view text;
    std::optional<Reliability> expected;
  };
  const Case cases[] = {
      {"0", Reliability::BestEffort}, {"1", Reliability::Reliable}, {"+1", Reliability::Reliable},
      {"01", Reliability::Reliable},  {"", std::nullopt},           {"2", std::nullopt},
      {"256", std::nullopt},          {"-0", std::nullopt},         {" 1", std::nullopt},
      {"true", std::nullopt},         {"+", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = reliability_from_str(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.expected);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    ASSERT_TRUE(r.error().is<InvalidReliability>());
    EXPECT_EQ(r.error().get<InvalidReliability>()->found, c.text);
    EXPECT_EQ(r.error().message(), fmt::format("invalid Reliability string, expected `1` or `0` but found {}", c.text));
  }
  EXPECT_EQ(reliability_to_str(Reliability::Reliable), "1");
  EXPECT_EQ(fmt::format("{}", Reliability::BestEffort), "BestEffort");
  EXPECT_EQ(reliability_from_name("Reliable"), Reliability::Reliable);
}

TEST(CongestionControl, BlockWinsWhenBothQosBitsAreSet) {
  EXPECT_EQ(congestion_control_from_qos(0x00), CongestionControl::Drop);
  EXPECT_EQ(congestion_control_from_qos(0x17), CongestionControl::Drop);
  EXPECT_EQ(congestion_control_from_qos(0x08), CongestionControl::Block);
  EXPECT_EQ(congestion_control_from_qos(0x20), CongestionControl::BlockFirst);
  EXPECT_EQ(congestion_control_from_qos(0x28), CongestionControl::Block);
  for (auto cc : {CongestionControl::Drop, CongestionControl::Block, CongestionControl::BlockFirst}) {
    EXPECT_EQ(congestion_control_from_qos(static_cast<std::uint8_t>(0x15 | congestion_control_qos_bits(cc))), cc);
  }
}

TEST(Resolution, DefaultsToThirtyTwoBitsForBothFields) {
  Resolution r;
  EXPECT_EQ(r.as_u8(), 0x0A);
  EXPECT_EQ(r.get(Resolution::Field::FrameSN), Bits::U32);
  EXPECT_EQ(r.get(Resolution::Field::RequestID), Bits::U32);
  r.set(Resolution::Field::FrameSN, Bits::U8);
  EXPECT_EQ(r.as_u8(), 0x08);
  r.set(Resolution::Field::RequestID, Bits::U64);
  EXPECT_EQ(r.as_u8(), 0x0C);
  EXPECT_EQ(Resolution::from_u8(0x07).get(Resolution::Field::FrameSN), Bits::U64);
  EXPECT_EQ(Resolution::from_u8(0x07).get(Resolution::Field::RequestID), Bits::U16);
}

TEST(Bits, ReadsTheFourTextFormsExactly) {
  const std::pair<Bits, std::uint32_t> masks[] = {
      {Bits::U8, 0x7F}, {Bits::U16, 0x3FFF}, {Bits::U32, 0x0FFFFFFF}, {Bits::U64, 0xFFFFFFFF}};
  for (auto [b, mask] : masks) {
    auto back = bits_from_str(bits_to_str(b));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, b);
    EXPECT_EQ(bits_mask(b), mask);
  }
  EXPECT_EQ(bits_debug_name(Bits::U16), "U16");
  EXPECT_EQ(fmt::format("{}", Bits::U32), "32bit");
  for (std::string_view bad : {"32", "32Bit", "U32", ""}) {
    auto r = bits_from_str(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("unknown variant `{}`, expected one of `8bit`, `16bit`, `32bit`, `64bit`", bad));
  }
}

}  // namespace
