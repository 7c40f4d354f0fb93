// The records the runtime hands the session layer, defined once here and re-exported by the
// session API:
//  - info::Transport: one transport peer as the session sees it (qid, whatami, is_qos,
//    is_multicast, is_shm).
//  - info::Link: one link of a transport (the descriptor's fields and the peer's qid), with
//    priorities and reliability only for a peer that negotiated QoS.
//  - MatchingStatus and MatchingStatusType: whether anything matches a publisher's
//    (querier's) key, and what is matched.
//  - ShmProviderStatus: the state of the node's shared-memory provider.
// Debug forms (fmt): "Transport { qid: .., whatami: .., is_qos: .., is_multicast: .., is_shm: .. }",
// "Link { qid: .., src: .., dst: .., group: .., mtu: .., is_streamed: .., interfaces: [..],
// auth_identifier: .., priorities: .., reliability: .. }", "MatchingStatus { matching: .. }",
// "Subscribers", "Queryables(true)".
// Thread safety: plain value types.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qurel::shm {
class ShmProvider;
}  // namespace qurel::shm

namespace qurel::net::runtime {

namespace info {

struct Transport {
  protocol::QurelIdProto qid;
  protocol::WhatAmI whatami = protocol::WhatAmI::Peer;
  bool is_qos = false;
  bool is_multicast = false;
  bool is_shm = false;

  // The record of `peer`, learnt on a multicast transport or not.
  static Transport from_peer(const transport::TransportPeer& peer, bool is_multicast);

  std::string debug_string() const;
  friend bool operator==(const Transport&, const Transport&) = default;
};

struct Link {
  protocol::QurelIdProto qid;
  protocol::Locator src;
  protocol::Locator dst;
  std::optional<protocol::Locator> group;
  std::uint16_t mtu = 0;
  bool is_streamed = false;
  std::vector<std::string> interfaces;
  std::optional<std::string> auth_identifier;
  // The first and the last priority number the link carries.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> priorities;
  std::optional<protocol::Reliability> reliability;

  // The record of `link` of the peer `qid`. `details` (the peer's is_qos) carries over the
  // priorities (0 to 7 when the link has no range) and the reliability (when the link has
  // none: reliable only when both locators are judged reliable, src asked first; a failed
  // inquiry counts as best effort).
  static Link new_(const protocol::QurelIdProto& qid, const links::Link& link, bool details);

  std::string debug_string() const;
  friend bool operator==(const Link&, const Link&) = default;
};

// A node's transport peers, each with whether it was learnt on a multicast transport: unicast
// peers first, then multicast ones, as the runtime lists them.
using ListedPeers = std::vector<std::pair<transport::TransportPeer, bool>>;

// The records of `peers`, in their order.
std::vector<Transport> transports_of(const ListedPeers& peers);
// The links of every peer, or, with a filter, those of the first peer of the filter's kind
// (is_multicast) with its qid.
std::vector<Link> links_of(const ListedPeers& peers, const std::optional<Transport>& filter);

}  // namespace info

struct MatchingStatus {
  bool matching = false;
  friend bool operator==(MatchingStatus, MatchingStatus) = default;
};

// Subscribers, or Queryables (only complete ones when `complete`).
struct MatchingStatusType {
  enum class Kind : std::uint8_t { Subscribers, Queryables };
  Kind kind = Kind::Subscribers;
  bool complete = false;

  static MatchingStatusType subscribers() { return {Kind::Subscribers, false}; }
  static MatchingStatusType queryables(bool complete) { return {Kind::Queryables, complete}; }
  friend bool operator==(MatchingStatusType, MatchingStatusType) = default;
};

struct ShmProviderStatus {
  enum class Kind : std::uint8_t { Off, Pending, Available, Failed };
  Kind kind = Kind::Off;
  // Set for Available only.
  std::shared_ptr<shm::ShmProvider> provider;
};

}  // namespace qurel::net::runtime

template <>
struct fmt::formatter<qurel::net::runtime::info::Transport> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::net::runtime::info::Transport& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(t.debug_string(), ctx);
  }
};

template <>
struct fmt::formatter<qurel::net::runtime::info::Link> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::net::runtime::info::Link& l, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(l.debug_string(), ctx);
  }
};

template <>
struct fmt::formatter<qurel::net::runtime::MatchingStatus> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::net::runtime::MatchingStatus s, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "MatchingStatus {{ matching: {} }}", s.matching);
  }
};

template <>
struct fmt::formatter<qurel::net::runtime::MatchingStatusType> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(qurel::net::runtime::MatchingStatusType t, FormatContext& ctx) const {
    if (t.kind == qurel::net::runtime::MatchingStatusType::Kind::Subscribers) return fmt::format_to(ctx.out(), "Subscribers");
    return fmt::format_to(ctx.out(), "Queryables({})", t.complete);
  }
};
