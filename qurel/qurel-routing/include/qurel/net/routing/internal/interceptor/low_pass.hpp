// The low-pass filter interceptor: all low_pass_filter rules compiled into one read-only
// filter (per transport class, direction and message kind, a key-expression tree of size
// limits), and one factory that gives each unicast transport some rule applies to (by
// interface and link protocol) an ingress and/or an egress interceptor. A put, delete,
// query or reply passes when its payload and attachment take at most the tightest limit of
// every rule that applies and whose key expression includes the message's; other kinds
// pass. A message whose key expression is unknown (and that has no cache) is held to 0 bytes.
// Multicast transports and peers get none.
// Thread safety: the filter is immutable once built; interceptors hold no mutable state.
#pragma once

#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/result/result.hpp>

#include <span>

namespace qurel::config {
struct LowPassFilterConf;
}  // namespace qurel::config

namespace qurel::net::routing::interceptor {

// No factory for an empty list, else one. Error: "Invalid low-pass filter config: id '{}' is
// repeated" (the id quoted).
QResult<InterceptorFactories> low_pass_interceptor_factories(std::span<const config::LowPassFilterConf> rules);

}  // namespace qurel::net::routing::interceptor
