// The interceptor chain: what every interceptor kind implements and what it may ask of a
// message.
//  - InterceptorFactoryTrait: made once from the configuration, used from any thread; for a
//    new transport it makes the interceptors of that transport's face (none for a direction
//    it does not filter).
//  - InterceptorTrait: looks at one network message, may change it, and lets it pass (true)
//    or drops it (false); compute_keyexpr_cache precomputes what it wants to know of a key
//    expression, kept per resource and face by the chain.
//  - InterceptorContext: what an interceptor may ask about the message it is given: its face,
//    its full key expression (text or validated) and the per-resource cache entry of the
//    interceptor. The transport adapters provide it; values are computed on first asking.
//  - InterceptorsChain: the interceptors of one face and one direction, in factory order, and
//    the tables' interceptor version it was built at. Never changes once built; the first
//    interceptor that drops a message ends the run ("Msg intercepted!" at trace level).
//    `intercept` is const: a chain is shared by every thread of its face.
//  - ChainCacheValue: what a chain caches for a key expression: one entry per interceptor.
// Thread safety: factories, interceptors and chains are shared between threads; an
// interceptor with mutable state keeps it behind its own lock. A context belongs to one
// message on one thread.
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/interceptor_slot.hpp>

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qurel::net::routing::interceptor {

using Interceptor = std::unique_ptr<class InterceptorTrait>;

class InterceptorFactoryTrait {
 public:
  virtual ~InterceptorFactoryTrait() = default;
  // The (ingress, egress) interceptors of a new unicast transport's face.
  virtual std::pair<Interceptor, Interceptor> new_transport_unicast(const transport::TransportUnicast& transport) = 0;
  // The egress interceptor of a multicast group's face.
  virtual Interceptor new_transport_multicast(const transport::TransportMulticast& transport) = 0;
  // The ingress interceptor of the face of a peer seen on the multicast group `transport`.
  virtual Interceptor new_peer_multicast(const transport::TransportMulticast& transport) = 0;
};

class InterceptorContext {
 public:
  virtual ~InterceptorContext() = default;
  // The face the message is associated with (callers and implementations include face.hpp).
  virtual std::optional<Face> face() = 0;
  // The message's full key expression as text.
  virtual std::optional<std::string> full_expr(const message::NetworkMessageMut& msg) = 0;
  // The same, validated (none when absent or invalid).
  virtual std::optional<qurel::OwnedKeyExpr> full_keyexpr(const message::NetworkMessageMut& msg) = 0;
  // The interceptor's cached value for the message's resource, when there is one. The
  // pointee lives as long as the context.
  virtual const std::any* get_cache(const message::NetworkMessageMut& msg) = 0;
};

class InterceptorTrait {
 public:
  virtual ~InterceptorTrait() = default;
  // What this interceptor wants to keep for `key_expr` (none: nothing).
  virtual std::optional<std::any> compute_keyexpr_cache(qurel::keyexpr key_expr) const = 0;
  // True lets the (possibly changed) message pass; false drops it.
  virtual bool intercept(message::NetworkMessageMut& msg, InterceptorContext& ctx) const = 0;
};

// A chain's cache of one key expression: entry i is interceptor i's (none when it keeps none).
struct ChainCacheValue {
  std::vector<std::optional<std::any>> entries;
};

class InterceptorsChain final : public InterceptorTrait {
 public:
  InterceptorsChain(std::vector<Interceptor> interceptors, std::size_t version)
      : interceptors_(std::move(interceptors)), version_(version) {}

  std::size_t version() const { return version_; }
  bool empty() const { return interceptors_.empty(); }
  std::size_t size() const { return interceptors_.size(); }

  // Always present: a ChainCacheValue with one entry per interceptor.
  std::optional<std::any> compute_keyexpr_cache(qurel::keyexpr key_expr) const override;
  // The interceptors in order, each with a context that hands it its own cache entry.
  bool intercept(message::NetworkMessageMut& msg, InterceptorContext& ctx) const override;

  // None for a chain without interceptor (so that the slot stays empty), else a shared chain.
  static std::shared_ptr<const InterceptorsChain> into_shared(InterceptorsChain chain);

 private:
  std::vector<Interceptor> interceptors_;
  std::size_t version_;
};

}  // namespace qurel::net::routing::interceptor
