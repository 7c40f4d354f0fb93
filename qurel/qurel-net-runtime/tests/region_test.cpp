// Region classification: the whole table of (own role, remote role, own explicit list taking
// the remote or not, remote's announcement), the filters' edge cases, both ends of a pair of
// nodes classifying each other, and the multicast rules.
#include <qurel/config/config.hpp>
#include <qurel/net/runtime/region.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qurel::net::runtime {
namespace {

using protocol::WhatAmI;
using transport::TransportPeer;

config::ExpandedConfig cfg(std::string_view json5) {
  QResult<config::Config> c = config::Config::from_json5(json5);
  EXPECT_TRUE(c.has_value()) << c.error();
  return std::move(*c).expanded();
}

config::ExpandedConfig cfg_of(WhatAmI mode, std::string_view gateway = "{}") {
  return cfg(fmt::format("{{mode: '{}', id: 'aa', gateway: {}}}", mode, gateway));
}

TransportPeer peer(WhatAmI whatami, std::string_view qid = "bb") {
  return TransportPeer{.qid = protocol::QurelIdProto::from_str(qid).value(), .whatami = whatami};
}

// "{region debug}/{bound debug}", or the error text.
template <class T>
std::string text(const QResult<T>& result) {
  if (!result) return result.error().message();
  if constexpr (std::is_same_v<T, Region>) {
    return result->debug_string();
  } else {
    return fmt::format("{}/{}", result->first.debug_string(), protocol::bound_debug_name(result->second));
  }
}

std::string transient_text(const QResult<std::optional<Region>>& result) {
  if (!result) return result.error().message();
  return *result ? (*result)->debug_string() : "none";
}

constexpr std::string_view kE1 = "Remote's auto preset conflicts with custom configuration";
constexpr std::string_view kE2 = "Remote's custom configuration conflicts with auto preset";
constexpr std::string_view kE3 = "North-north client-client configuration (invalid)";
// An explicit list whose only region takes nobody: this node classifies every remote North.
constexpr std::string_view kTakesNobody = "{south: [{filters: []}]}";

TEST(Region, EveryCellOfTheRoleTable) {
  const std::string nn = "North/North", ns = "North/South";
  const std::string sp = "South { id: 0, mode: peer }/North", sc = "South { id: 0, mode: client }/North";
  const auto e4 = [](WhatAmI m, WhatAmI r) { return fmt::format("North-north {}-{} configuration (invalid)", m, r); };
  const WhatAmI router = WhatAmI::Router, peer_ = WhatAmI::Peer, client = WhatAmI::Client;
  // Columns: (T none, A none), (T none, A North), (T North, A none), (T North, A North).
  const struct {
    WhatAmI own, remote;
    std::string cells[4];
  } rows[] = {
      {router, router, {nn, nn, nn, nn}},
      {router, peer_, {sp, sp, std::string(kE1), e4(router, peer_)}},
      {router, client, {sc, sc, std::string(kE1), e4(router, client)}},
      {peer_, router, {ns, std::string(kE2), ns, e4(peer_, router)}},
      {peer_, peer_, {nn, nn, nn, nn}},
      {peer_, client, {sc, sc, std::string(kE1), e4(peer_, client)}},
      {client, router, {ns, std::string(kE2), ns, e4(client, router)}},
      {client, peer_, {ns, std::string(kE2), ns, e4(client, peer_)}},
      {client, client, {std::string(kE3), std::string(kE3), std::string(kE3), nn}},
  };
  for (const auto& row : rows) {
    const config::ExpandedConfig t_none = cfg_of(row.own);
    const config::ExpandedConfig t_north = cfg_of(row.own, kTakesNobody);
    const config::ExpandedConfig* configs[] = {&t_none, &t_none, &t_north, &t_north};
    const std::optional<Bound> announced[] = {std::nullopt, Bound::North, std::nullopt, Bound::North};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(fmt::format("{} classifying {}, column {}", row.own, row.remote, i));
      EXPECT_EQ(text(compute_region_of(peer(row.remote), *configs[i], announced[i])), row.cells[i]);
    }
  }
}

TEST(Region, AnUpstreamAnnouncementOrAnOwnSouthRegionDecidesFirst) {
  // Whatever the roles: a remote that announced South is upstream, unless this node took it
  // south too; a remote this node takes south sits there unless it announced South.
  for (const WhatAmI own : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) {
    for (const WhatAmI remote : {WhatAmI::Peer, WhatAmI::Client}) {
      SCOPED_TRACE(fmt::format("{} classifying {}", own, remote));
      for (const std::string_view gateway : {std::string_view("{}"), kTakesNobody}) {
        EXPECT_EQ(text(compute_region_of(peer(remote), cfg_of(own, gateway), Bound::South)), "North/South");
      }
      const config::ExpandedConfig takes_all = cfg_of(own, "{south: [{}]}");
      const std::string south = fmt::format("South {{ id: 0, mode: {} }}", remote);
      EXPECT_EQ(text(compute_region_of(peer(remote), takes_all, std::nullopt)), south + "/North");
      EXPECT_EQ(text(compute_region_of(peer(remote), takes_all, Bound::North)), south + "/North");
      EXPECT_EQ(text(compute_region_of(peer(remote), takes_all, Bound::South)), "South-south configuration (invalid)");
    }
  }
}

TEST(Region, AbsentAndAutoClassifyAlike) {
  for (const WhatAmI own : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) {
    for (const WhatAmI remote : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) {
      for (const std::optional<Bound> announced : {std::optional<Bound>{}, std::optional(Bound::North)}) {
        SCOPED_TRACE(fmt::format("{} classifying {}", own, remote));
        EXPECT_EQ(text(compute_region_of(peer(remote), cfg_of(own), announced)),
                  text(compute_region_of(peer(remote), cfg_of(own, "{south: 'auto'}"), announced)));
      }
      EXPECT_EQ(compute_transient_bound_of(peer(remote), cfg_of(own, "{south: 'auto'}")).value(), std::nullopt);
    }
  }
}

TEST(Region, AnExplicitEmptyListMakesEveryRemoteNorth) {
  // The reader refuses an empty list, but a tree built in code may hold one.
  config::Config c = config::Config::from_json5("{mode: 'router', id: 'aa'}").value();
  c.gateway.south = std::vector<config::GatewayExplicitSouthConf>{};
  const config::ExpandedConfig router = std::move(c).expanded();
  for (const WhatAmI remote : {WhatAmI::Router, WhatAmI::Peer, WhatAmI::Client}) {
    EXPECT_EQ(transient_text(compute_transient_region_of(peer(remote), router)), "North");
    EXPECT_EQ(compute_transient_bound_of(peer(remote), router).value(), Bound::North);
  }
  EXPECT_EQ(text(compute_region_of(peer(WhatAmI::Router), router, std::nullopt)), "North/North");
  EXPECT_EQ(text(compute_region_of(peer(WhatAmI::Peer), router, Bound::South)), "North/South");
  EXPECT_EQ(text(compute_region_of(peer(WhatAmI::Peer), router, std::nullopt)), kE1);
  EXPECT_EQ(text(compute_region_of(peer(WhatAmI::Client), router, std::nullopt)), kE1);
}

TEST(Region, FiltersPickTheFirstRegionThatTakesTheRemote) {
  const auto eth0 = [] {
    links::Link link{.src = protocol::Locator::from_str("tcp/127.0.0.1:1").value(),
                     .dst = protocol::Locator::from_str("tcp/127.0.0.1:2").value(),
                     .group = std::nullopt,
                     .mtu = 1500,
                     .is_streamed = true,
                     .interfaces = {"eth0"},
                     .auth_identifier = links::LinkAuthId::tcp(),
                     .priorities = std::nullopt,
                     .reliability = std::nullopt};
    return link;
  };
  TransportPeer named = peer(WhatAmI::Client, "bb");
  named.region_name = protocol::RegionName::from_str("eu-west").value();
  TransportPeer on_eth0 = peer(WhatAmI::Client);
  on_eth0.links = {eth0()};
  TransportPeer on_no_interface = peer(WhatAmI::Client);
  on_no_interface.links = {eth0()};
  on_no_interface.links[0].interfaces.clear();

  const struct {
    std::string name;
    std::string gateway;
    TransportPeer remote;
    std::string expected;
  } rows[] = {
      {"a region without filters takes all, later ones never reached", "{south: [{}, {filters: [{}]}]}",
       peer(WhatAmI::Client), "South { id: 0, mode: client }"},
      {"an empty filter list takes none", "{south: [{filters: []}, {}]}", peer(WhatAmI::Client),
       "South { id: 1, mode: client }"},
      {"a filter without keys applies to all", "{south: [{filters: [{}]}]}", peer(WhatAmI::Peer),
       "South { id: 0, mode: peer }"},
      {"negated, it applies to none", "{south: [{filters: [{negated: true}]}]}", peer(WhatAmI::Peer), "North"},
      {"one applying filter of several is enough", "{south: [{filters: [{modes: ['peer']}, {modes: ['client']}]}]}",
       peer(WhatAmI::Client), "South { id: 0, mode: client }"},
      {"modes: another role", "{south: [{filters: [{modes: ['peer']}]}]}", peer(WhatAmI::Client), "North"},
      {"qids: listed", "{south: [{filters: [{qids: ['cc', 'bb']}]}]}", peer(WhatAmI::Client, "bb"),
       "South { id: 0, mode: client }"},
      {"qids: not listed", "{south: [{filters: [{qids: ['cc']}]}]}", peer(WhatAmI::Client, "bb"), "North"},
      {"qids fail first, whatever follows", "{south: [{filters: [{qids: ['cc'], modes: ['client']}]}]}",
       peer(WhatAmI::Client, "bb"), "North"},
      {"region_names: listed", "{south: [{filters: [{region_names: ['eu-west']}]}]}", named,
       "South { id: 0, mode: client }"},
      {"region_names: another name", "{south: [{filters: [{region_names: ['us-east']}]}]}", named, "North"},
      {"region_names never match a remote without a name", "{south: [{filters: [{region_names: ['eu-west']}]}]}",
       peer(WhatAmI::Client), "North"},
      {"negated, they always apply to it", "{south: [{filters: [{region_names: ['eu-west'], negated: true}]}]}",
       peer(WhatAmI::Client), "South { id: 0, mode: client }"},
      {"interfaces: listed", "{south: [{filters: [{interfaces: ['eth0']}]}]}", on_eth0,
       "South { id: 0, mode: client }"},
      {"interfaces: another one", "{south: [{filters: [{interfaces: ['wlan0']}]}]}", on_eth0, "North"},
      {"interfaces pass a remote without links", "{south: [{filters: [{interfaces: ['wlan0']}]}]}",
       peer(WhatAmI::Client), "South { id: 0, mode: client }"},
      {"interfaces pass links that name none", "{south: [{filters: [{interfaces: ['wlan0']}]}]}", on_no_interface,
       "South { id: 0, mode: client }"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const config::ExpandedConfig router = cfg_of(WhatAmI::Router, row.gateway);
    EXPECT_EQ(transient_text(compute_transient_region_of(row.remote, router)), row.expected);
  }
}

TEST(Region, OnlyARouterTakesRoutersSouth) {
  const std::string_view takes_all = "{south: [{filters: [{modes: ['client']}]}, {}]}";
  EXPECT_EQ(transient_text(compute_transient_region_of(peer(WhatAmI::Router), cfg_of(WhatAmI::Router, takes_all))),
            "South { id: 1, mode: router }");
  for (const WhatAmI own : {WhatAmI::Peer, WhatAmI::Client}) {
    const config::ExpandedConfig c = cfg_of(own, takes_all);
    const std::string refused = "Router regions cannot be subregions of non-router regions (unsupported)";
    EXPECT_EQ(transient_text(compute_transient_region_of(peer(WhatAmI::Router), c)), refused);
    EXPECT_EQ(text(compute_region_of(peer(WhatAmI::Router), c, std::nullopt)), refused);
    ASSERT_FALSE(compute_transient_bound_of(peer(WhatAmI::Router), c).has_value());
  }
}

// Two nodes classifying each other as over a handshake: each announces its transient bound
// of the other, then classifies with the other's announcement. {a's result, b's result}.
std::pair<std::string, std::string> both_sides(WhatAmI a_mode, std::string_view a_gateway, WhatAmI b_mode,
                                               std::string_view b_gateway) {
  const config::ExpandedConfig a = cfg_of(a_mode, a_gateway);
  const config::ExpandedConfig b = cfg_of(b_mode, b_gateway);
  const TransportPeer a_seen = peer(a_mode, "aa");
  const TransportPeer b_seen = peer(b_mode, "bb");
  const QResult<std::optional<Bound>> a_announces = compute_transient_bound_of(b_seen, a);
  const QResult<std::optional<Bound>> b_announces = compute_transient_bound_of(a_seen, b);
  if (!a_announces || !b_announces) return {"announcement failed", ""};
  return {text(compute_region_of(b_seen, a, *b_announces)), text(compute_region_of(a_seen, b, *a_announces))};
}

TEST(Region, PairsOfNodesSeeConsistentResults) {
  const std::string_view takes_all = "{south: [{}]}";
  const struct {
    std::string name;
    WhatAmI a;
    std::string a_gateway;
    WhatAmI b;
    std::string b_gateway;
    std::string a_sees, b_sees;
  } rows[] = {
      {"both automatic", WhatAmI::Router, "{}", WhatAmI::Client, "{}", "South { id: 0, mode: client }/North",
       "North/South"},
      {"each takes the other south", WhatAmI::Router, std::string(takes_all), WhatAmI::Router, std::string(takes_all),
       "South-south configuration (invalid)", "South-south configuration (invalid)"},
      {"peer and router both explicit, neither taking the other", WhatAmI::Peer, std::string(kTakesNobody),
       WhatAmI::Router, std::string(kTakesNobody), "North-north peer-router configuration (invalid)",
       "North-north router-peer configuration (invalid)"},
      {"router explicit, peer automatic", WhatAmI::Router, std::string(kTakesNobody), WhatAmI::Peer, "{}",
       std::string(kE1), std::string(kE2)},
      {"peer explicit not taking the router, router automatic", WhatAmI::Peer, std::string(kTakesNobody),
       WhatAmI::Router, "{}", "North/South", "South { id: 0, mode: peer }/North"},
      {"clients, both automatic", WhatAmI::Client, "{}", WhatAmI::Client, "{}", std::string(kE3), std::string(kE3)},
      {"clients, one takes the other", WhatAmI::Client, std::string(takes_all), WhatAmI::Client, "{}",
       "South { id: 0, mode: client }/North", "North/South"},
      {"clients, both explicit, neither taking the other", WhatAmI::Client, std::string(kTakesNobody),
       WhatAmI::Client, std::string(kTakesNobody), "North/North", "North/North"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [a_sees, b_sees] = both_sides(row.a, row.a_gateway, row.b, row.b_gateway);
    EXPECT_EQ(a_sees, row.a_sees);
    EXPECT_EQ(b_sees, row.b_sees);
  }
}

TEST(Region, MulticastFollowsTheRolesAlone) {
  const std::string refused(kMulticastUnsupported);
  EXPECT_EQ(text(compute_multicast_region(cfg_of(WhatAmI::Router))), "South { id: 0, mode: peer }");
  // The gateway list is not consulted.
  EXPECT_EQ(text(compute_multicast_region(cfg_of(WhatAmI::Router, kTakesNobody))), "South { id: 0, mode: peer }");
  EXPECT_EQ(text(compute_multicast_region(cfg_of(WhatAmI::Peer))), "North");
  EXPECT_EQ(text(compute_multicast_region(cfg_of(WhatAmI::Client))), refused);

  const struct {
    WhatAmI own, remote;
    std::string expected;
  } rows[] = {
      {WhatAmI::Router, WhatAmI::Peer, "South { id: 0, mode: peer }/North"},
      {WhatAmI::Peer, WhatAmI::Router, "North/South"},
      {WhatAmI::Peer, WhatAmI::Peer, "North/North"},
      {WhatAmI::Router, WhatAmI::Router, refused},
      {WhatAmI::Router, WhatAmI::Client, refused},
      {WhatAmI::Peer, WhatAmI::Client, refused},
      {WhatAmI::Client, WhatAmI::Router, refused},
      {WhatAmI::Client, WhatAmI::Peer, refused},
      {WhatAmI::Client, WhatAmI::Client, refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} seeing {}", row.own, row.remote));
    EXPECT_EQ(text(compute_multicast_region_of(peer(row.remote), cfg_of(row.own))), row.expected);
  }
}

}  // namespace
}  // namespace qurel::net::runtime
