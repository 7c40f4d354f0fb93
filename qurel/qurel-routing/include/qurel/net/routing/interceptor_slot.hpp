// What the routing core holds of the interceptor chains before the chains themselves exist:
//  - InterceptorFactory(ies): the factories made from the configuration, owned by the tables
//    (interceptor_factories, called once when the tables are built), in chain order.
//  - InterceptorsChainSlot: an atomically replaceable optional chain; a face's ingress slot
//    (IngressSlot) is shared with its transport's demultiplexer, so a chain installed on the
//    face applies to the next received message. An empty slot means no interceptor.
//  - InterceptorCacheMemo: a transport adapter's memo of the interceptor caches its recent
//    messages used, a few entries chosen by expression id; each entry says for which tables
//    generation, expression id and chain it holds (the adapters' context checks all of them).
// Thread safety: a slot and a memo entry are read and replaced atomically from any thread.
#pragma once

#include <qurel/result/result.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <utility>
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

class InterceptorsChainSlot {
 public:
  using Chain = std::shared_ptr<const interceptor::InterceptorsChain>;

  // The chain stored last, or null. Until a chain is first stored (most faces never get one),
  // answered from a flag alone: every message asks, and the shared handle's load takes a lock
  // and a count.
  Chain load(std::memory_order order = std::memory_order_seq_cst) const {
    if (!ever_held_.load(std::memory_order_acquire)) return nullptr;
    return chain_.load(order);
  }
  void store(Chain chain, std::memory_order order = std::memory_order_seq_cst) {
    const bool held = chain != nullptr;
    chain_.store(std::move(chain), order);
    // Set after the chain and never cleared: a load that sees the flag sees this store or a
    // later one.
    if (held) ever_held_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> ever_held_{false};
  std::atomic<Chain> chain_;
};
using IngressSlot = std::shared_ptr<InterceptorsChainSlot>;

struct InterceptorCacheMemoEntry;
using InterceptorCacheMemo = std::array<std::atomic<std::shared_ptr<const InterceptorCacheMemoEntry>>, 8>;

// A new, empty ingress slot.
IngressSlot make_ingress_slot();

// The interceptor factories of `config`, in chain order (downsampling, access control, QoS
// overwrite, low-pass filter), or the first error met.
QResult<InterceptorFactories> interceptor_factories(const config::Config& config);

}  // namespace qurel::net::routing
