// The interceptor contexts of the transport adapters.
//  - AdapterContext: of a Push, Request, Response or ResponseFinal crossing a Mux or McastMux
//    (outgoing) or any message entering through a DeMux: the message's expression is resolved
//    through the face's expression ids (ids this node declared for an outgoing Sender mapping,
//    ids the peer declared for an incoming one), under the tables read lock, once per message
//    and only when an interceptor asks. The per-resource cache is used only for an expression
//    that is exactly a declared id (empty suffix); its look-up happens in the same read-locked
//    section as the resolution, since the face contexts change under the write lock.
//    The adapter's memo spares that section on the common path (a stream of messages naming
//    one id): an entry is used only while the tables generation read before the look-up is
//    still current (no write lock taken since, so mappings, face contexts and stored caches
//    are as they were) and for the same expression id, chain and chain version; anything else
//    looks up again under the read lock and replaces the entry.
//  - RoutedContext: of an Interest or Declare, which come with the key expression their
//    producer attached (they may be sent under the tables write lock): no face, no cache.
// Thread safety: one context per message, on the thread that carries it.
#pragma once

#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/net/routing/resource.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qurel::net::routing {

struct InterceptorCacheMemoEntry {
  // The tables generation read before the look-up that made the entry.
  std::uint64_t generation;
  message::ExprId scope;
  message::Mapping mapping;
  // Compared, never dereferenced.
  const interceptor::InterceptorsChain* chain;
  std::size_t chain_version;
  InterceptorCache::ReadHandle cache;
};

}  // namespace qurel::net::routing

namespace qurel::net::primitives::detail {

// The wire expression of `msg` when its kind has one (none for ResponseFinal, OAM, an
// Interest without expression, UndeclareKeyExpr and DeclareFinal).
const message::WireExpr* wire_expr_of(const message::NetworkMessageMut& msg);

class AdapterContext final : public routing::interceptor::InterceptorContext {
 public:
  enum class Direction { Incoming, Outgoing };

  // `face`: the adapter's face, borrowed for the context's life (null: nothing resolves);
  // `chain`: the chain running, whose cache of the direction is read; `memo`: the adapter's
  // memo of that direction.
  AdapterContext(const routing::Face* face, Direction direction, const routing::interceptor::InterceptorsChain& chain,
                 routing::InterceptorCacheMemo& memo)
      : face_(face), direction_(direction), chain_(chain), memo_(memo) {}

  std::optional<routing::Face> face() override {
    if (face_ == nullptr) return std::nullopt;
    return *face_;
  }
  std::optional<std::string> full_expr(const message::NetworkMessageMut& msg) override;
  std::optional<OwnedKeyExpr> full_keyexpr(const message::NetworkMessageMut& msg) override;
  const std::any* get_cache(const message::NetworkMessageMut& msg) override;

 private:
  // The resource the expression's scope names, or null; the caller holds the tables read lock
  // while it uses the result.
  const std::shared_ptr<routing::Resource>* find_prefix(const routing::TablesData& tables,
                                                       const message::WireExpr& expr) const;
  // The same, kept for the message; the caller holds the tables read lock.
  std::shared_ptr<routing::Resource> resolve(const routing::TablesData& tables, const message::WireExpr& expr);
  std::shared_ptr<routing::Resource> prefix(const message::WireExpr& expr);
  // The cache of `expr` (an id with an empty suffix) as an entry for the memo, or null.
  std::shared_ptr<const routing::InterceptorCacheMemoEntry> look_up_cache(const message::WireExpr& expr,
                                                                          std::uint64_t generation) const;

  const routing::Face* const face_;
  const Direction direction_;
  const routing::interceptor::InterceptorsChain& chain_;
  routing::InterceptorCacheMemo& memo_;
  bool resolved_ = false;
  std::shared_ptr<routing::Resource> prefix_;
  std::optional<std::string> full_expr_;
  // Holds the cache value for the message's life.
  std::shared_ptr<const routing::InterceptorCacheMemoEntry> cache_;
};

class RoutedContext final : public routing::interceptor::InterceptorContext {
 public:
  explicit RoutedContext(const std::optional<std::string>& full_expr) : full_expr_(full_expr) {}

  std::optional<routing::Face> face() override { return std::nullopt; }
  std::optional<std::string> full_expr(const message::NetworkMessageMut&) override { return full_expr_; }
  std::optional<OwnedKeyExpr> full_keyexpr(const message::NetworkMessageMut& msg) override;
  const std::any* get_cache(const message::NetworkMessageMut&) override { return nullptr; }

 private:
  const std::optional<std::string>& full_expr_;
};

}  // namespace qurel::net::primitives::detail
