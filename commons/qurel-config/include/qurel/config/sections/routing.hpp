// The "routing" section: link weights of the routers' link-state graph, the interests
// timeout, and two deprecated keys that are still accepted (with a warning), kept and
// readable by path, but never written and never applied.
// Thread safety: plain values.
#pragma once

#include <qurel/config/boxed_json.hpp>
#include <qurel/config/qurel_id.hpp>
#include <qurel/config/record_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qurel::config {

struct DeprecatedPeersFailoverBrokering {
  static constexpr std::string_view kName = "DeprecatedPeersFailoverBrokering";
  std::optional<bool> value;
  bool operator==(const DeprecatedPeersFailoverBrokering&) const = default;
};

// Any JSON value, kept whole.
struct DeprecatedRoutingPeer {
  static constexpr std::string_view kName = "DeprecatedRoutingPeer";
  std::optional<BoxedJson> value;
  bool operator==(const DeprecatedRoutingPeer&) const = default;
};

// The weight this node gives to its link to `dst_qid`; never 0. Unknown keys are skipped.
struct TransportWeight {
  // Both keys are required: this stands only until a read sets the node's id.
  QurelId dst_qid = id_one();
  std::uint16_t weight = 1;

  bool operator==(const TransportWeight&) const = default;
  static const RecordDesc<TransportWeight>& record_desc();

 private:
  static QurelId id_one();
};

// Entries keep their order; a node named twice stays twice (the router strategy refuses it).
struct LinkstateConf {
  std::vector<TransportWeight> transport_weights;

  bool operator==(const LinkstateConf&) const = default;
  static const RecordDesc<LinkstateConf>& record_desc();
};

struct RouterRoutingConf {
  DeprecatedPeersFailoverBrokering peers_failover_brokering;
  LinkstateConf linkstate;

  bool operator==(const RouterRoutingConf&) const = default;
  static const RecordDesc<RouterRoutingConf>& record_desc();
};

struct InterestsConf {
  std::optional<std::uint64_t> timeout;  // milliseconds; unset: the routing core's own

  bool operator==(const InterestsConf&) const = default;
  static const RecordDesc<InterestsConf>& record_desc();
};

struct RoutingConf {
  RouterRoutingConf router;
  DeprecatedRoutingPeer peer;
  InterestsConf interests;

  bool operator==(const RoutingConf&) const = default;
  static const RecordDesc<RoutingConf>& record_desc();
};

}  // namespace qurel::config
