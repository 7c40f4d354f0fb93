// Region classification: in which routing region a remote node's face goes and on which side
// of the link this node stands (Bound), from the remote's description, this node's
// configuration and, for a unicast transport, the bound the remote announced.
//  - compute_transient_region_of: by the explicit gateway/south list only; none without one
//    (unset or "auto"), else North or South(index, remote's role).
//  - compute_transient_bound_of: the kind of that region, the bound a node announces to a
//    remote during establishment (none: nothing is announced).
//  - compute_region_of: the region and bound of an established unicast transport.
//  - compute_multicast_region / compute_multicast_region_of: the region of a multicast
//    group's face and of a peer learnt on it, by roles alone.
// The gateway's filters (qids, region_names) match on what the remote claims about itself,
// which is authenticated only when the transport's authentication is configured: they place
// remotes into regions, they are not an access control.
// Errors are QErrors with the texts written below each function; nothing is logged but the
// debug trace of the result ("return" under target "qurel::net::runtime::region").
// Thread safety: pure functions; the caller provides a configuration it holds steady.
#pragma once

#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/region.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_peer.hpp>

#include <optional>
#include <utility>

namespace qurel::config {
class ExpandedConfig;
}  // namespace qurel::config

namespace qurel::net::runtime {

using protocol::Bound;
using protocol::Region;

// Errors: "Router regions cannot be subregions of non-router regions (unsupported)" when a
// south region of a non-router node takes a router.
QResult<std::optional<Region>> compute_transient_region_of(const transport::TransportPeer& peer,
                                                           const config::ExpandedConfig& config);

// Errors: compute_transient_region_of's.
QResult<std::optional<Bound>> compute_transient_bound_of(const transport::TransportPeer& peer,
                                                         const config::ExpandedConfig& config);

// Errors: compute_transient_region_of's; "South-south configuration (invalid)";
// "Remote's auto preset conflicts with custom configuration"; "Remote's custom configuration
// conflicts with auto preset"; "North-north client-client configuration (invalid)";
// "North-north {own role}-{remote role} configuration (invalid)".
QResult<std::pair<Region, Bound>> compute_region_of(const transport::TransportPeer& peer,
                                                    const config::ExpandedConfig& config,
                                                    std::optional<Bound> transient_remote_bound);

// The text of every multicast refusal.
inline constexpr std::string_view kMulticastUnsupported =
    "Multicast is only supported in north peer & south router regions";

// A router's groups are South(0, peer), a peer's North. Errors: kMulticastUnsupported.
QResult<Region> compute_multicast_region(const config::ExpandedConfig& config);

// Router–peer: (South(0, peer), North); peer–router: (North, South); peer–peer: (North,
// North). Errors: kMulticastUnsupported for any other pair.
QResult<std::pair<Region, Bound>> compute_multicast_region_of(const transport::TransportPeer& peer,
                                                             const config::ExpandedConfig& config);

// The bound callback a runtime gives its transport manager: compute_transient_bound_of over
// `config`, the copy taken when the runtime is built (later changes do not reach it).
transport::BoundCallback bound_callback(config::ExpandedConfig config);

}  // namespace qurel::net::runtime
