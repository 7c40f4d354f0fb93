// The QoS-overwrite interceptor: per rule of the qos "network" list, one factory that gives
// the unicast transports it applies to (by peer node id, interface and link protocol) an
// ingress and/or an egress interceptor. Each rewrites the priority, congestion control and
// express flag of the puts, deletes and queries it selects (by kind, key expression, current
// QoS and payload size) and never drops a message; replies are never rewritten. Rules apply
// in configuration order, each seeing what the earlier ones wrote. A negative priority
// increment lowers the number and stops at 1 (real time): no rule makes data Control.
// Multicast transports and peers get none.
// Thread safety: factories and interceptors are immutable and used from any thread.
#pragma once

#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/result/result.hpp>

#include <span>

namespace qurel::config {
struct QosOverwriteItemConf;
}  // namespace qurel::config

namespace qurel::net::routing::interceptor {

// One factory per rule, in order. Error: "Invalid Qos Overwrite config: id '{}' is repeated"
// (the id quoted), and then no factory at all.
QResult<InterceptorFactories> qos_overwrite_interceptor_factories(std::span<const config::QosOverwriteItemConf> rules);

}  // namespace qurel::net::routing::interceptor
