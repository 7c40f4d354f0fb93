#include "primitives/adapter_context.hpp"

#include <qurel/net/routing/tables.hpp>

#include <variant>

namespace qurel::net::primitives::detail {

namespace adapter_context {

std::optional<OwnedKeyExpr> validated(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  QResult<OwnedKeyExpr> key = OwnedKeyExpr::try_from(std::move(*text));
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace adapter_context

const message::WireExpr* wire_expr_of(const message::NetworkMessageMut& msg) {
  struct Of {
    const message::WireExpr* operator()(message::Push* m) const { return &m->wire_expr; }
    const message::WireExpr* operator()(message::Request* m) const { return &m->wire_expr; }
    const message::WireExpr* operator()(message::Response* m) const { return &m->wire_expr; }
    const message::WireExpr* operator()(message::ResponseFinal*) const { return nullptr; }
    const message::WireExpr* operator()(message::Oam*) const { return nullptr; }
    const message::WireExpr* operator()(message::Interest* m) const {
      return m->wire_expr ? &*m->wire_expr : nullptr;
    }
    const message::WireExpr* operator()(message::Declare* m) const {
      struct Body {
        const message::WireExpr* operator()(const message::DeclareKeyExpr& b) const { return &b.wire_expr; }
        const message::WireExpr* operator()(const message::UndeclareKeyExpr&) const { return nullptr; }
        const message::WireExpr* operator()(const message::DeclareSubscriber& b) const { return &b.wire_expr; }
        const message::WireExpr* operator()(const message::UndeclareSubscriber& b) const { return &b.ext_wire_expr; }
        const message::WireExpr* operator()(const message::DeclareQueryable& b) const { return &b.wire_expr; }
        const message::WireExpr* operator()(const message::UndeclareQueryable& b) const { return &b.ext_wire_expr; }
        const message::WireExpr* operator()(const message::DeclareToken& b) const { return &b.wire_expr; }
        const message::WireExpr* operator()(const message::UndeclareToken& b) const { return &b.ext_wire_expr; }
        const message::WireExpr* operator()(const message::DeclareFinal&) const { return nullptr; }
      };
      return std::visit(Body{}, m->body);
    }
  };
  return std::visit(Of{}, msg.body());
}

const std::shared_ptr<routing::Resource>* AdapterContext::find_prefix(const routing::TablesData& tables,
                                                                      const message::WireExpr& expr) const {
  if (expr.scope() == message::kRootExprId) return &tables.root_res;
  // An id of the sender's: on the way out that is this node, on the way in the peer.
  const bool ours = (expr.mapping() == message::Mapping::Sender) == (direction_ == Direction::Outgoing);
  const routing::ExprMappings& mappings = ours ? face_->state->local_mappings : face_->state->remote_mappings;
  return mappings.get(expr.scope());
}

std::shared_ptr<routing::Resource> AdapterContext::resolve(const routing::TablesData& tables,
                                                           const message::WireExpr& expr) {
  if (resolved_) return prefix_;
  resolved_ = true;
  if (const std::shared_ptr<routing::Resource>* found = find_prefix(tables, expr)) prefix_ = *found;
  return prefix_;
}

std::shared_ptr<routing::Resource> AdapterContext::prefix(const message::WireExpr& expr) {
  if (resolved_ || !face_) return prefix_;
  auto tables = face_->tables->tables.read(routing::kTablesLockPoisoned);
  return resolve(tables->data, expr);
}

std::optional<std::string> AdapterContext::full_expr(const message::NetworkMessageMut& msg) {
  if (full_expr_) return full_expr_;
  const message::WireExpr* expr = wire_expr_of(msg);
  if (expr == nullptr) return std::nullopt;
  std::shared_ptr<routing::Resource> res = prefix(*expr);
  if (!res) return std::nullopt;
  full_expr_ = res->expr();
  full_expr_->append(expr->suffix());
  return full_expr_;
}

std::optional<OwnedKeyExpr> AdapterContext::full_keyexpr(const message::NetworkMessageMut& msg) {
  return adapter_context::validated(full_expr(msg));
}

std::shared_ptr<const routing::InterceptorCacheMemoEntry> AdapterContext::look_up_cache(const message::WireExpr& expr,
                                                                                        std::uint64_t generation) const {
  auto tables = face_->tables->tables.read(routing::kTablesLockPoisoned);
  // Looked up in place, not kept: on the cached path nothing else needs the resource.
  const std::shared_ptr<routing::Resource>* res = find_prefix(tables->data, expr);
  if (res == nullptr || !*res) return nullptr;
  routing::InterceptorCache::ReadHandle cache =
      direction_ == Direction::Outgoing ? routing::Resource::get_egress_cache(*res, face_->state->id, chain_)
                                        : routing::Resource::get_ingress_cache(*res, face_->state->id, chain_);
  if (!cache) return nullptr;
  return std::make_shared<const routing::InterceptorCacheMemoEntry>(routing::InterceptorCacheMemoEntry{
      generation, expr.scope(), expr.mapping(), &chain_, chain_.version(), std::move(cache)});
}

const std::any* AdapterContext::get_cache(const message::NetworkMessageMut& msg) {
  if (!cache_) {
    const message::WireExpr* expr = wire_expr_of(msg);
    // Only an expression that is exactly a declared resource has a cache.
    if (expr == nullptr || expr->has_suffix() || !face_) return nullptr;
    // Read before the look-up: an entry made from what a later writer changed is then marked
    // older than that writer, never the reverse.
    const std::uint64_t generation = face_->tables->tables.generation();
    auto& slot = memo_[(expr->scope() * 2u + static_cast<unsigned>(expr->mapping())) % memo_.size()];
    std::shared_ptr<const routing::InterceptorCacheMemoEntry> entry = slot.load(std::memory_order_acquire);
    if (!entry || entry->generation != generation || entry->scope != expr->scope() ||
        entry->mapping != expr->mapping() || entry->chain != &chain_ || entry->chain_version != chain_.version()) {
      entry = look_up_cache(*expr, generation);
      if (!entry) return nullptr;
      slot.store(entry, std::memory_order_release);
    }
    cache_ = std::move(entry);
  }
  return cache_->cache->value ? &*cache_->cache->value : nullptr;
}

std::optional<OwnedKeyExpr> RoutedContext::full_keyexpr(const message::NetworkMessageMut&) {
  return adapter_context::validated(full_expr_);
}

}  // namespace qurel::net::primitives::detail
