// The session layer's records of transports and links: what a link record carries over, by
// the peer's QoS and what the link descriptor holds, and the debug forms.
#include <qurel/net/runtime/info.hpp>
#include <qurel/net/runtime/iruntime.hpp>

#include <gtest/gtest.h>

namespace qurel::net::runtime {
namespace {

links::Link link(std::string_view src, std::string_view dst) {
  return links::Link{.src = protocol::Locator::from_str(src).value(),
                     .dst = protocol::Locator::from_str(dst).value(),
                     .group = std::nullopt,
                     .mtu = 1500,
                     .is_streamed = true,
                     .interfaces = {},
                     .auth_identifier = links::LinkAuthId::tcp(),
                     .priorities = std::nullopt,
                     .reliability = std::nullopt};
}

TEST(InfoLink, WhatALinkRecordCarries) {
  using P = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
  using R = std::optional<protocol::Reliability>;
  const auto qid = protocol::QurelIdProto::from_str("ab").value();
  links::Link ranged = link("tcp/127.0.0.1:1", "tcp/127.0.0.1:2");
  ranged.priorities = protocol::PriorityRange::make(protocol::Priority::InteractiveHigh, protocol::Priority::Data).value();
  ranged.reliability = protocol::Reliability::BestEffort;
  links::Link tls = link("tls/127.0.0.1:1", "tls/127.0.0.1:2");
  tls.auth_identifier = links::LinkAuthId::tls(std::nullopt);
  links::Link named = link("tls/127.0.0.1:1", "tls/127.0.0.1:2");
  named.auth_identifier = links::LinkAuthId::tls("robot-7");
  const struct {
    std::string name;
    links::Link link;
    bool is_qos;
    P priorities;
    R reliability;
    std::optional<std::string> auth;
  } rows[] = {
      {"a transport without QoS carries neither", ranged, false, std::nullopt, std::nullopt, std::nullopt},
      {"QoS and the link's own range and reliability", ranged, true, P({2, 5}), protocol::Reliability::BestEffort,
       std::nullopt},
      {"QoS without a range: the full range; TCP both ends reliable", link("tcp/127.0.0.1:1", "tcp/127.0.0.1:2"),
       true, P({0, 7}), protocol::Reliability::Reliable, std::nullopt},
      {"an unreliable source: best effort, the destination not asked", link("udp/127.0.0.1:1", "bogus/x"), true,
       P({0, 7}), protocol::Reliability::BestEffort, std::nullopt},
      {"a reliable source, an unreliable destination", link("tcp/127.0.0.1:1", "udp/127.0.0.1:2"), true, P({0, 7}),
       protocol::Reliability::BestEffort, std::nullopt},
      {"an unknown protocol: best effort", link("bogus/127.0.0.1:1", "tcp/127.0.0.1:2"), true, P({0, 7}),
       protocol::Reliability::BestEffort, std::nullopt},
      {"TLS without a name", tls, false, std::nullopt, std::nullopt, std::nullopt},
      {"TLS with a name", named, false, std::nullopt, std::nullopt, "robot-7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const info::Link made = info::Link::new_(qid, row.link, row.is_qos);
    EXPECT_EQ(made.qid, qid);
    EXPECT_EQ(made.src, row.link.src);
    EXPECT_EQ(made.dst, row.link.dst);
    EXPECT_EQ(made.mtu, 1500);
    EXPECT_EQ(made.priorities, row.priorities);
    EXPECT_EQ(made.reliability, row.reliability);
    EXPECT_EQ(made.auth_identifier, row.auth);
  }
}

TEST(InfoRecords, DebugForms) {
  const auto qid = protocol::QurelIdProto::from_str("ab").value();
  const transport::TransportPeer peer{.qid = qid, .whatami = protocol::WhatAmI::Router, .is_qos = true, .is_shm = false};
  EXPECT_EQ(fmt::format("{}", info::Transport::from_peer(peer, true)),
            "Transport { qid: ab, whatami: router, is_qos: true, is_multicast: true, is_shm: false }");
  links::Link l = link("tls/127.0.0.1:1", "tls/127.0.0.1:2");
  l.interfaces = {"lo"};
  l.auth_identifier = links::LinkAuthId::tls("cn");
  l.reliability = protocol::Reliability::Reliable;
  EXPECT_EQ(fmt::format("{}", info::Link::new_(qid, l, true)),
            "Link { qid: ab, src: tls/127.0.0.1:1, dst: tls/127.0.0.1:2, group: None, mtu: 1500, is_streamed: true, "
            "interfaces: [\"lo\"], auth_identifier: Some(\"cn\"), priorities: Some((0, 7)), reliability: "
            "Some(Reliable) }");
  EXPECT_EQ(fmt::format("{}", MatchingStatus{true}), "MatchingStatus { matching: true }");
  EXPECT_EQ(fmt::format("{}", MatchingStatusType::subscribers()), "Subscribers");
  EXPECT_EQ(fmt::format("{}", MatchingStatusType::queryables(true)), "Queryables(true)");
}

}  // namespace
}  // namespace qurel::net::runtime
