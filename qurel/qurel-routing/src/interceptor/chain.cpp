#include <qurel/net/routing/internal/interceptor/chain.hpp>

#include <qurel/config/config.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/primitives/mux.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/internal/interceptor/access_control/enforcer.hpp>
#include <qurel/net/routing/internal/interceptor/downsampling.hpp>
#include <qurel/net/routing/internal/interceptor/low_pass.hpp>
#include <qurel/net/routing/internal/interceptor/qos_overwrite.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include <utility>

namespace qurel::net::routing {

namespace detail::chain {

constexpr const char* kTarget = "qurel::net::routing::interceptor";

using interceptor::InterceptorContext;
using interceptor::InterceptorsChain;

// The context interceptor `index` of a chain sees: the caller's, except that its cache is the
// interceptor's own entry of the chain's cache value.
class ChainContext final : public InterceptorContext {
 public:
  ChainContext(InterceptorContext& inner, std::size_t index) : inner_(inner), index_(index) {}

  std::optional<Face> face() override { return inner_.face(); }
  std::optional<std::string> full_expr(const message::NetworkMessageMut& msg) override {
    return inner_.full_expr(msg);
  }
  std::optional<OwnedKeyExpr> full_keyexpr(const message::NetworkMessageMut& msg) override {
    return inner_.full_keyexpr(msg);
  }
  const std::any* get_cache(const message::NetworkMessageMut& msg) override {
    const std::any* value = inner_.get_cache(msg);
    if (value == nullptr) return nullptr;
    const auto* entries = std::any_cast<interceptor::ChainCacheValue>(value);
    if (entries == nullptr) return nullptr;
    QUREL_ASSERT(index_ < entries->entries.size(), "a chain cache value has one entry per interceptor of the chain");
    const std::optional<std::any>& entry = entries->entries[index_];
    return entry ? &*entry : nullptr;
  }

 private:
  InterceptorContext& inner_;
  const std::size_t index_;
};

// Builds the chain of the present interceptors at `version` and stores it (none when empty).
void install(InterceptorsChainSlot& slot, std::vector<interceptor::Interceptor> interceptors, std::size_t version) {
  slot.store(InterceptorsChain::into_shared(InterceptorsChain(std::move(interceptors), version)),
             std::memory_order_release);
}

// The chain's cache value of `res` (none for the root: it has no key expression).
std::optional<std::any> cache_of(const InterceptorsChain& chain, const Resource& res) {
  if (res.expr().empty()) return std::nullopt;
  return chain.compute_keyexpr_cache(keyexpr::from_str_unchecked(res.expr()));
}

// Stores what `chain` caches for `res` in `cache`, at the chain's version.
void refresh(InterceptorCache& cache, const InterceptorsChain& chain, const Resource& res) {
  std::optional<std::any> value = cache_of(chain, res);
  if (!value) return;
  cache.store(std::move(value), chain.version());
}

InterceptorCache::ReadHandle read_cache(const std::shared_ptr<Resource>& res, FaceId face,
                                        const InterceptorsChain& chain, InterceptorCache FaceContext::*which) {
  const std::shared_ptr<FaceContext>* ctx = res->face_ctxs.get(face);
  if (ctx == nullptr) return nullptr;
  return ((**ctx).*which).value(chain.version(), [&] { return cache_of(chain, *res); });
}

}  // namespace detail::chain

namespace interceptor {

std::optional<std::any> InterceptorsChain::compute_keyexpr_cache(qurel::keyexpr key_expr) const {
  ChainCacheValue value;
  value.entries.reserve(interceptors_.size());
  for (const Interceptor& i : interceptors_) value.entries.push_back(i->compute_keyexpr_cache(key_expr));
  return std::any(std::move(value));
}

bool InterceptorsChain::intercept(message::NetworkMessageMut& msg, InterceptorContext& ctx) const {
  for (std::size_t i = 0; i < interceptors_.size(); ++i) {
    routing::detail::chain::ChainContext at(ctx, i);
    if (!interceptors_[i]->intercept(msg, at)) {
      QLOG(trace, routing::detail::chain::kTarget, "Msg intercepted!");
      return false;
    }
  }
  return true;
}

std::shared_ptr<const InterceptorsChain> InterceptorsChain::into_shared(InterceptorsChain chain) {
  if (chain.empty()) return nullptr;
  return std::make_shared<const InterceptorsChain>(std::move(chain));
}

}  // namespace interceptor

IngressSlot make_ingress_slot() { return std::make_shared<InterceptorsChainSlot>(); }

void FaceState::set_interceptors_from_factories(const InterceptorFactories& factories, std::size_t version) {
  namespace dc = detail::chain;
  std::vector<interceptor::Interceptor> ingress;
  std::vector<interceptor::Interceptor> egress;
  if (auto* mux = dynamic_cast<primitives::Mux*>(primitives.get())) {
    for (const InterceptorFactory& factory : factories) {
      auto [in, out] = factory->new_transport_unicast(mux->transport());
      if (in) ingress.push_back(std::move(in));
      if (out) egress.push_back(std::move(out));
    }
    dc::install(mux->egress(), std::move(egress), version);
    QUREL_ASSERT(in_interceptors != nullptr, "face in_interceptors should not be None when primitives are Mux");
    dc::install(*in_interceptors, std::move(ingress), version);
  } else if (auto* mcast = dynamic_cast<primitives::McastMux*>(primitives.get())) {
    for (const InterceptorFactory& factory : factories) {
      if (auto out = factory->new_transport_multicast(mcast->transport())) egress.push_back(std::move(out));
    }
    dc::install(mcast->egress(), std::move(egress), version);
  } else if (mcast_group) {
    for (const InterceptorFactory& factory : factories) {
      if (auto in = factory->new_peer_multicast(*mcast_group)) ingress.push_back(std::move(in));
    }
    QUREL_ASSERT(in_interceptors != nullptr, "face in_interceptors should not be None when mcast_group is set");
    dc::install(*in_interceptors, std::move(ingress), version);
  }
}

void FaceState::update_interceptors_caches(const std::shared_ptr<Resource>& res) {
  namespace dc = detail::chain;
  std::shared_ptr<FaceContext>* ctx = res->face_ctxs.get(id);
  QUREL_ASSERT(ctx != nullptr, "a face's interceptor caches are refreshed only where it has a context");
  if (in_interceptors) {
    if (auto chain = in_interceptors->load(std::memory_order_acquire)) dc::refresh((*ctx)->ingress_cache, *chain, *res);
  }
  if (auto* out = dynamic_cast<primitives::OutgoingAdapter*>(primitives.get())) {
    if (auto chain = out->egress().load(std::memory_order_acquire)) dc::refresh((*ctx)->egress_cache, *chain, *res);
  }
}

InterceptorCache::ReadHandle Resource::get_ingress_cache(const std::shared_ptr<Resource>& res, FaceId face,
                                                         const interceptor::InterceptorsChain& chain) {
  return detail::chain::read_cache(res, face, chain, &FaceContext::ingress_cache);
}

InterceptorCache::ReadHandle Resource::get_egress_cache(const std::shared_ptr<Resource>& res, FaceId face,
                                                        const interceptor::InterceptorsChain& chain) {
  return detail::chain::read_cache(res, face, chain, &FaceContext::egress_cache);
}

QResult<InterceptorFactories> interceptor_factories(const config::Config& config) {
  InterceptorFactories factories;
  for (InterceptorFactories kind : {QTRY(interceptor::downsampling_interceptor_factories(config.downsampling)),
                                    QTRY(interceptor::acl_interceptor_factories(config.access_control)),
                                    QTRY(interceptor::qos_overwrite_interceptor_factories(config.qos.network)),
                                    QTRY(interceptor::low_pass_interceptor_factories(config.low_pass_filter))}) {
    factories.insert(factories.end(), kind.begin(), kind.end());
  }
  return factories;
}

}  // namespace qurel::net::routing
