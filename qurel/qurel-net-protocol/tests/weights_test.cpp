#include <qurel/config/config.hpp>
#include <qurel/config/sections/routing.hpp>
#include <qurel/net/protocol/autoconnect.hpp>
#include <qurel/net/protocol/weights.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace {

using qurel::config::AutoConnectStrategy;
using qurel::net_protocol::AutoConnect;
using qurel::net_protocol::LinkEdgeWeight;
using qurel::protocol::QurelIdProto;
using qurel::protocol::WhatAmI;
using qurel::protocol::WhatAmIMatcher;

QurelIdProto id_of(std::initializer_list<std::uint8_t> le) {
  return *QurelIdProto::try_from(std::vector<std::uint8_t>(le));
}

qurel::config::TransportWeight weight(const QurelIdProto& id, std::uint16_t w) {
  qurel::config::TransportWeight t;
  t.dst_qid = qurel::config::QurelId{id};
  t.weight = w;
  return t;
}

TEST(LinkWeights, FromConfigRefusesADuplicateNeighbour) {
  const QurelIdProto a = id_of({0x0a});
  const QurelIdProto b = id_of({0x0b});
  auto ok = qurel::net_protocol::link_weights_from_config({weight(a, 10), weight(b, 20)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (qurel::net_protocol::LinkWeights{{a, LinkEdgeWeight(10)}, {b, LinkEdgeWeight(20)}}));

  auto dup = qurel::net_protocol::link_weights_from_config({weight(a, 10), weight(a, 20)});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "[Routers Network] config contains a duplicate qid value for transport weight: a");
}

TEST(LinkWeights, TextAndJsonForms) {
  EXPECT_EQ(fmt::format("{}", LinkEdgeWeight()), "None");
  EXPECT_EQ(fmt::format("{}", LinkEdgeWeight(250)), "250");

  nlohmann::ordered_json j =
      qurel::net::routing::hat::LinkInfo{.src_weight = 30, .dst_weight = std::nullopt, .actual_weight = 101};
  EXPECT_EQ(j.dump(), R"({"src_weight":30,"dst_weight":null,"actual_weight":101})");
}

TEST(AutoConnectRule, WhomItAccepts) {
  using qurel::config::ModeValues;
  using qurel::config::TargetValues;
  using qurel::config::Unique;
  using Strategy = AutoConnect::Strategy;
  const QurelIdProto small = id_of({0x01});
  const QurelIdProto large = id_of({0x02, 0x03});
  // Byte order and big-endian order disagree on this pair: 0x02 beats 0x01 in the first byte,
  // while 0xFF01 is the larger number.
  const QurelIdProto own_first_byte_02 = id_of({0x02});
  const QurelIdProto other_01_ff = id_of({0x01, 0xFF});

  qurel::config::Config nothing;
  qurel::config::Config router_only_strategy;
  router_only_strategy.scouting.gossip.autoconnect_strategy =
      Unique<Strategy>{TargetValues<AutoConnectStrategy>{ModeValues<AutoConnectStrategy>{
          .router = AutoConnectStrategy::GreaterQid, .peer = std::nullopt, .client = std::nullopt}}};
  qurel::config::Config greater;
  greater.scouting.multicast.autoconnect_strategy =
      Unique<Strategy>{Unique<AutoConnectStrategy>{AutoConnectStrategy::GreaterQid}};
  greater.scouting.multicast.autoconnect = Unique<WhatAmIMatcher>{WhatAmIMatcher::all()};

  struct Row {
    const char* name;
    AutoConnect rule;
    QurelIdProto other;
    WhatAmI role;
    bool expected;
  } rows[] = {
      {"router mode, nothing set: router", AutoConnect::gossip(nothing, WhatAmI::Router, large), small, WhatAmI::Router,
       false},
      {"router mode, nothing set: peer", AutoConnect::gossip(nothing, WhatAmI::Router, large), small, WhatAmI::Peer,
       false},
      {"peer mode, nothing set: router", AutoConnect::gossip(nothing, WhatAmI::Peer, small), large, WhatAmI::Router,
       true},
      {"peer mode, nothing set: peer", AutoConnect::gossip(nothing, WhatAmI::Peer, small), large, WhatAmI::Peer, true},
      {"peer mode, nothing set: client", AutoConnect::gossip(nothing, WhatAmI::Peer, small), large, WhatAmI::Client,
       true},
      {"per-role strategy naming router only: a peer", AutoConnect::gossip(router_only_strategy, WhatAmI::Peer, small),
       large, WhatAmI::Peer, true},
      {"per-role strategy naming router only: a router",
       AutoConnect::gossip(router_only_strategy, WhatAmI::Peer, small), large, WhatAmI::Router, false},
      {"greater-qid, first byte decides", AutoConnect::multicast(greater, WhatAmI::Peer, own_first_byte_02),
       other_01_ff, WhatAmI::Peer, true},
      {"greater-qid, seen from the other side", AutoConnect::multicast(greater, WhatAmI::Peer, other_01_ff),
       own_first_byte_02, WhatAmI::Peer, false},
      {"greater-qid, equal ids", AutoConnect::multicast(greater, WhatAmI::Peer, small), small, WhatAmI::Peer, false},
      {"gossip settings do not apply to multicast", AutoConnect::multicast(router_only_strategy, WhatAmI::Peer, small),
       large, WhatAmI::Router, true},
      {"disabled", AutoConnect::disabled(small), large, WhatAmI::Peer, false},
  };
  for (const auto& row : rows) EXPECT_EQ(row.rule.should_autoconnect(row.other, row.role), row.expected) << row.name;
}

}  // namespace
