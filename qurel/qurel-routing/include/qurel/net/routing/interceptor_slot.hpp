// What the routing core holds of the interceptor chains before the chains themselves exist:
//  - InterceptorFactory(ies): the factories made from the configuration, owned by the tables
//    (interceptor_factories, called once when the tables are built), in chain order.
//  - InterceptorsChainSlot: an atomically replaceable optional chain; a face's ingress slot
//    (IngressSlot) is shared with its transport's demultiplexer, so a chain installed on the
//    face applies to the next received message. An empty slot means no interceptor.
// Thread safety: a slot is read and replaced atomically from any thread.
#pragma once

#include <qurel/result/result.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace qurel::config {
struct Config;
}  // namespace qurel::config

namespace qurel::net::routing::interceptor {
class InterceptorFactoryTrait;
class InterceptorsChain;
}  // namespace qurel::net::routing::interceptor

namespace qurel::net::routing {

using InterceptorFactory = std::shared_ptr<interceptor::InterceptorFactoryTrait>;
using InterceptorFactories = std::vector<InterceptorFactory>;

using InterceptorsChainSlot = std::atomic<std::shared_ptr<const interceptor::InterceptorsChain>>;
using IngressSlot = std::shared_ptr<InterceptorsChainSlot>;

// A new, empty ingress slot.
IngressSlot make_ingress_slot();

// The interceptor factories of `config`, in chain order (downsampling, access control, QoS
// overwrite, low-pass filter), or the first error met.
QResult<InterceptorFactories> interceptor_factories(const config::Config& config);

}  // namespace qurel::net::routing
