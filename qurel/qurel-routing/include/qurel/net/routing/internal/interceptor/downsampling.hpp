// The downsampling interceptor: per configured rule set, one factory that gives the unicast
// transports it applies to (by interface and link protocol) an ingress and/or an egress
// DownsamplingInterceptor. Each interceptor lets at most one message per period of
// 1/frequency pass for each of its rules and drops the others; a rule's timer is shared by
// every key expression it covers, and each transport and direction has its own timers.
// Only the configured kinds (put, delete, query, reply) are limited; everything else passes.
// Frequency 0 drops every matching message; a negative, NaN or infinite one sets no limit.
// Multicast transports and peers get none.
// Thread safety: factories and interceptors may be used from any thread; an interceptor's
// timers are behind its own lock.
#pragma once

#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/result/result.hpp>

#include <chrono>
#include <functional>
#include <span>

namespace qurel::config {
struct DownsamplingItemConf;
}  // namespace qurel::config

namespace qurel::net::routing::interceptor {

// What the interceptors read as now (the steady clock when empty): tests move a fake one.
using DownsamplingClock = std::function<std::chrono::steady_clock::time_point()>;

// One factory per rule set, in order. Error: "Invalid Downsampling config: id '{}' is
// repeated" (the id quoted), and then no factory at all.
QResult<InterceptorFactories> downsampling_interceptor_factories(std::span<const config::DownsamplingItemConf> items,
                                                                 DownsamplingClock clock = {});

}  // namespace qurel::net::routing::interceptor
