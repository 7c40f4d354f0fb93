#include <qurel/links/link_registry.hpp>
#include <qurel/net/runtime/info.hpp>

#include <fmt/ranges.h>

namespace qurel::net::runtime::info {

namespace {

std::string debug_quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

template <class T, class F>
std::string optional_debug(const std::optional<T>& value, F&& show) {
  return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

std::string_view reliability_debug(protocol::Reliability r) {
  return r == protocol::Reliability::Reliable ? "Reliable" : "BestEffort";
}

// Reliable only when both ends are judged reliable; an inquiry that fails counts as best
// effort, and dst is not asked when src is not reliable.
protocol::Reliability inspect_reliability(const links::Link& link) {
  const QResult<bool> src = links::LocatorInspector::is_reliable(link.src);
  if (!src || !*src) return protocol::Reliability::BestEffort;
  const QResult<bool> dst = links::LocatorInspector::is_reliable(link.dst);
  if (!dst || !*dst) return protocol::Reliability::BestEffort;
  return protocol::Reliability::Reliable;
}

}  // namespace

Transport Transport::from_peer(const transport::TransportPeer& peer, bool is_multicast) {
  return Transport{
      .qid = peer.qid, .whatami = peer.whatami, .is_qos = peer.is_qos, .is_multicast = is_multicast, .is_shm = peer.is_shm};
}

std::vector<Transport> transports_of(const ListedPeers& peers) {
  std::vector<Transport> records;
  records.reserve(peers.size());
  for (const auto& [peer, is_multicast] : peers) records.push_back(Transport::from_peer(peer, is_multicast));
  return records;
}

std::vector<Link> links_of(const ListedPeers& peers, const std::optional<Transport>& filter) {
  std::vector<Link> links;
  const auto add_links = [&](const transport::TransportPeer& peer) {
    for (const links::Link& link : peer.links) links.push_back(Link::new_(peer.qid, link, peer.is_qos));
  };
  for (const auto& [peer, is_multicast] : peers) {
    if (!filter) {
      add_links(peer);
    } else if (is_multicast == filter->is_multicast && peer.qid == filter->qid) {
      add_links(peer);
      break;
    }
  }
  return links;
}

std::string Transport::debug_string() const {
  return fmt::format("Transport {{ qid: {}, whatami: {}, is_qos: {}, is_multicast: {}, is_shm: {} }}", qid, whatami,
                     is_qos, is_multicast, is_shm);
}

Link Link::new_(const protocol::QurelIdProto& qid, const links::Link& link, bool details) {
  Link made{.qid = qid,
            .src = link.src,
            .dst = link.dst,
            .group = link.group,
            .mtu = link.mtu,
            .is_streamed = link.is_streamed,
            .interfaces = link.interfaces,
            .auth_identifier = {},
            .priorities = {},
            .reliability = {}};
  const links::LinkAuthId::Kind kind = link.auth_identifier.kind();
  if (kind == links::LinkAuthId::Kind::Tls || kind == links::LinkAuthId::Kind::Quic) {
    made.auth_identifier = link.auth_identifier.common_name();
  }
  if (!details) return made;
  made.priorities = link.priorities ? std::pair{static_cast<std::uint8_t>(link.priorities->start()),
                                                static_cast<std::uint8_t>(link.priorities->end())}
                                    : std::pair<std::uint8_t, std::uint8_t>{0, 7};
  made.reliability = link.reliability ? *link.reliability : inspect_reliability(link);
  return made;
}

std::string Link::debug_string() const {
  std::vector<std::string> names;
  for (const std::string& name : interfaces) names.push_back(debug_quoted(name));
  return fmt::format(
      "Link {{ qid: {}, src: {}, dst: {}, group: {}, mtu: {}, is_streamed: {}, interfaces: [{}], auth_identifier: {}, "
      "priorities: {}, reliability: {} }}",
      qid, src, dst, optional_debug(group, [](const protocol::Locator& l) { return fmt::format("{}", l); }), mtu,
      is_streamed, fmt::join(names, ", "), optional_debug(auth_identifier, debug_quoted),
      optional_debug(priorities, [](const auto& p) { return fmt::format("({}, {})", p.first, p.second); }),
      optional_debug(reliability, reliability_debug));
}

}  // namespace qurel::net::runtime::info
