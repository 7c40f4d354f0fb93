#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/runtime/region.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qurel::net::runtime {

namespace {

constexpr std::string_view kRegionLog = "qurel::net::runtime::region";

using protocol::WhatAmI;

// The interface test: every interface every link of the remote names is in `allowed`. A
// remote without links, or a link naming none, adds no requirement.
bool interfaces_allowed(const transport::TransportPeer& peer, const config::NonEmptyVector<config::Interface>& allowed) {
  for (const links::Link& link : peer.links) {
    for (const std::string& name : link.interfaces) {
      const bool listed =
          std::any_of(allowed.begin(), allowed.end(), [&](const config::Interface& i) { return i.name == name; });
      if (!listed) return false;
    }
  }
  return true;
}

// The tests of one filter in their order; the first failing one decides.
bool filter_matches(const config::GatewayFiltersConf& filter, const transport::TransportPeer& peer) {
  if (filter.qids) {
    const bool listed =
        std::any_of(filter.qids->begin(), filter.qids->end(), [&](const config::QurelId& q) { return q.id == peer.qid; });
    if (!listed) return false;
  }
  if (filter.interfaces && !interfaces_allowed(peer, *filter.interfaces)) return false;
  if (filter.modes && !filter.modes->matches(peer.whatami)) return false;
  if (filter.region_names) {
    if (!peer.region_name) return false;
    const bool listed = std::any_of(filter.region_names->begin(), filter.region_names->end(),
                                    [&](const protocol::RegionName& n) { return n == *peer.region_name; });
    if (!listed) return false;
  }
  return true;
}

// A region without filters takes every remote; with a list, when one filter applies.
bool region_takes(const config::GatewayExplicitSouthConf& region, const transport::TransportPeer& peer) {
  if (!region.filters) return true;
  return std::any_of(region.filters->begin(), region.filters->end(), [&](const config::GatewayFiltersConf& f) {
    return filter_matches(f, peer) != f.negated;
  });
}

std::string debug_of(const std::pair<Region, Bound>& result) {
  return fmt::format("({}, {})", result.first.debug_string(), protocol::bound_debug_name(result.second));
}

std::string debug_of(const std::optional<Bound>& bound) {
  return bound ? fmt::format("Some({})", protocol::bound_debug_name(*bound)) : std::string("None");
}

template <class T>
void trace_return(const QResult<T>& result) {
  if (!log::enabled(kRegionLog, log::Level::debug)) return;
  if (result) {
    QLOG(debug, kRegionLog, "return={}", debug_of(*result));
  } else {
    QLOG(debug, kRegionLog, "return=Err({})", result.error().message());
  }
}

void trace_return(const QResult<Region>& result) {
  if (result) {
    QLOG(debug, kRegionLog, "return={}", result->debug_string());
  } else {
    QLOG(debug, kRegionLog, "return=Err({})", result.error().message());
  }
}

// The debug span of an operation, open only when its lines would be written.
class DebugSpan {
 public:
  DebugSpan(std::string_view name, std::initializer_list<log::SpanField> fields) {
    if (log::enabled(kRegionLog, log::Level::debug)) span_.emplace(name, fields);
  }

 private:
  std::optional<log::Span> span_;
};

QResult<std::pair<Region, Bound>> region_of(const transport::TransportPeer& peer, const config::ExpandedConfig& config,
                                            std::optional<Bound> announced) {
  const WhatAmI own = config.mode();
  const WhatAmI remote = peer.whatami;
  const std::optional<Region> transient = QTRY(compute_transient_region_of(peer, config));

  if (transient && transient->is_south()) {
    if (announced == Bound::South) return std::unexpected(QERR("South-south configuration (invalid)"));
    return std::pair{*transient, Bound::North};
  }
  if (announced == Bound::South) return std::pair{Region::north(), Bound::South};

  // Neither side placed the other south: the automatic rules, checked against what each
  // side configured. `explicit_north` (T North) means this node has a list that does not
  // take the remote; `remote_north` (A North) that the remote has one that does not take us.
  const bool explicit_north = transient.has_value();
  const bool remote_north = announced == Bound::North;
  const auto conflict = [&]() -> QResult<std::pair<Region, Bound>> {
    return std::unexpected(QERR("North-north {}-{} configuration (invalid)", own, remote));
  };

  // Where the automatic rules put the remote below this node.
  const auto take_below = [&]() -> QResult<std::pair<Region, Bound>> {
    if (!explicit_north) return std::pair{Region::south(0, remote), Bound::North};
    if (!remote_north) return std::unexpected(QERR("Remote's auto preset conflicts with custom configuration"));
    return conflict();
  };
  // Where the automatic rules put this node below the remote.
  const auto stand_below = [&]() -> QResult<std::pair<Region, Bound>> {
    if (!remote_north) return std::pair{Region::north(), Bound::South};
    if (!explicit_north) return std::unexpected(QERR("Remote's custom configuration conflicts with auto preset"));
    return conflict();
  };

  if (own == WhatAmI::Router) {
    if (remote == WhatAmI::Router) return std::pair{Region::north(), Bound::North};
    return take_below();
  }
  if (own == WhatAmI::Peer) {
    if (remote == WhatAmI::Router) return stand_below();
    if (remote == WhatAmI::Peer) return std::pair{Region::north(), Bound::North};
    return take_below();
  }
  // A client, and any other role, follows the client's rules.
  if (remote == WhatAmI::Client) {
    if (explicit_north && remote_north) return std::pair{Region::north(), Bound::North};
    return std::unexpected(QERR("North-north client-client configuration (invalid)"));
  }
  return stand_below();
}

}  // namespace

QResult<std::optional<Region>> compute_transient_region_of(const transport::TransportPeer& peer,
                                                           const config::ExpandedConfig& config) {
  const std::optional<config::GatewaySouthConf>& south = config->gateway.south;
  if (!south) return std::optional<Region>{};
  const auto* regions = std::get_if<std::vector<config::GatewayExplicitSouthConf>>(&*south);
  if (regions == nullptr) return std::optional<Region>{};
  for (std::size_t i = 0; i < regions->size(); ++i) {
    if (!region_takes((*regions)[i], peer)) continue;
    if (peer.whatami == WhatAmI::Router && config.mode() != WhatAmI::Router) {
      return std::unexpected(QERR("Router regions cannot be subregions of non-router regions (unsupported)"));
    }
    return std::optional<Region>(Region::south(i, peer.whatami));
  }
  return std::optional<Region>(Region::north());
}

QResult<std::optional<Bound>> compute_transient_bound_of(const transport::TransportPeer& peer,
                                                         const config::ExpandedConfig& config) {
  const DebugSpan span("compute_transient_bound_of",
                       {{"peer.qid", fmt::format("{}", peer.qid)}, {"peer.mode", fmt::format("{}", peer.whatami)}});
  QResult<std::optional<Bound>> result = [&]() -> QResult<std::optional<Bound>> {
    const std::optional<Region> region = QTRY(compute_transient_region_of(peer, config));
    if (!region) return std::optional<Bound>{};
    return std::optional<Bound>(region->is_south() ? Bound::South : Bound::North);
  }();
  trace_return(result);
  return result;
}

QResult<std::pair<Region, Bound>> compute_region_of(const transport::TransportPeer& peer,
                                                    const config::ExpandedConfig& config,
                                                    std::optional<Bound> transient_remote_bound) {
  const DebugSpan span("compute_region_of", {{"transient_remote_bound", debug_of(transient_remote_bound)},
                                             {"peer.qid", fmt::format("{}", peer.qid)},
                                             {"peer.mode", fmt::format("{}", peer.whatami)}});
  QResult<std::pair<Region, Bound>> result = region_of(peer, config, transient_remote_bound);
  trace_return(result);
  return result;
}

QResult<Region> compute_multicast_region(const config::ExpandedConfig& config) {
  const DebugSpan span("compute_multicast_region", {});
  QResult<Region> result = [&]() -> QResult<Region> {
    switch (config.mode()) {
      case WhatAmI::Router: return Region::south(0, WhatAmI::Peer);
      case WhatAmI::Peer: return Region::north();
      default: return std::unexpected(QERR("{}", kMulticastUnsupported));
    }
  }();
  trace_return(result);
  return result;
}

QResult<std::pair<Region, Bound>> compute_multicast_region_of(const transport::TransportPeer& peer,
                                                             const config::ExpandedConfig& config) {
  const DebugSpan span("compute_multicast_region_of", {{"peer", fmt::format("{}", peer)}});
  QResult<std::pair<Region, Bound>> result = [&]() -> QResult<std::pair<Region, Bound>> {
    const WhatAmI own = config.mode();
    if (own == WhatAmI::Router && peer.whatami == WhatAmI::Peer) {
      return std::pair{Region::south(0, WhatAmI::Peer), Bound::North};
    }
    if (own == WhatAmI::Peer && peer.whatami == WhatAmI::Router) return std::pair{Region::north(), Bound::South};
    if (own == WhatAmI::Peer && peer.whatami == WhatAmI::Peer) return std::pair{Region::north(), Bound::North};
    return std::unexpected(QERR("{}", kMulticastUnsupported));
  }();
  trace_return(result);
  return result;
}

transport::BoundCallback bound_callback(config::ExpandedConfig config) {
  return [config = std::make_shared<const config::ExpandedConfig>(std::move(config))](
             const transport::TransportPeer& peer) { return compute_transient_bound_of(peer, *config); };
}

}  // namespace qurel::net::runtime
