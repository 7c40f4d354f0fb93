// AutoConnect: which discovered routers, peers and clients this node opens a connection to on
// its own: a set of roles (`matcher`) and a strategy per role, "always" or "greater-qid" (only
// the node with the greater id connects, so two such nodes make one connection). Built from the
// gossip or the multicast settings of the node's mode; disabled() accepts nothing.
// Thread safety: a plain value; should_autoconnect is a pure function.
#pragma once

#include <qurel/config/autoconnect.hpp>
#include <qurel/config/mode_dependent_value.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/protocol/whatami_matcher.hpp>

namespace qurel::config {
struct Config;
}  // namespace qurel::config

namespace qurel::net_protocol {

class AutoConnect {
 public:
  using Strategy = config::TargetDependentValue<config::AutoConnectStrategy>;

  AutoConnect(Strategy strategy, ::qurel::protocol::WhatAmIMatcher matcher, ::qurel::protocol::QurelIdProto qid)
      : strategy_(std::move(strategy)), matcher_(matcher), qid_(qid) {}

  // From scouting/gossip's autoconnect and autoconnect_strategy for `mode`. Unset: routers
  // connect to nobody, peers and clients to every role; the strategy is "always".
  static AutoConnect gossip(const config::Config& config, ::qurel::protocol::WhatAmI mode,
                            ::qurel::protocol::QurelIdProto qid);
  // The same from scouting/multicast.
  static AutoConnect multicast(const config::Config& config, ::qurel::protocol::WhatAmI mode,
                               ::qurel::protocol::QurelIdProto qid);
  // The rule of a node whose gossip is disabled: no role, so nothing is accepted.
  static AutoConnect disabled(::qurel::protocol::QurelIdProto qid);

  // Whether to connect to the node `qid` of role `whatami`. Under "greater-qid", true when
  // this node's id is greater, comparing the 16 bytes in wire order (least significant
  // first; the first differing byte decides): the order QurelIdProto itself defines.
  bool should_autoconnect(const ::qurel::protocol::QurelIdProto& qid, ::qurel::protocol::WhatAmI whatami) const;

  ::qurel::protocol::WhatAmIMatcher matcher() const { return matcher_; }
  const Strategy& strategy() const { return strategy_; }

 private:
  Strategy strategy_;
  ::qurel::protocol::WhatAmIMatcher matcher_;
  ::qurel::protocol::QurelIdProto qid_;
};

}  // namespace qurel::net_protocol
