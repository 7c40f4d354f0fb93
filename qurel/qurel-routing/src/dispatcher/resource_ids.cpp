#include "dispatcher/resource_ids.hpp"

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qurel::net::routing {

namespace detail::resource_ids {

constexpr const char* kResourceTarget = "qurel::net::routing::dispatcher::resource";
constexpr const char* kFaceTarget = kFaceLogTarget;

void log_unknown_wire_expr(const message::WireExpr& expr) {
  QLOG(error, kFaceTarget, "Unknown wire expr expr.scope={} expr.mapping={}", expr.scope(), expr.mapping());
}

void log_mapped(const message::WireExpr& expr, const std::shared_ptr<Resource>& res) {
  QLOG(debug, kFaceTarget, "expr={} expr.mapped={}", expr, res ? res->expr() : std::string("None"));
}

// The registered resource of prefix + suffix, created (and matched) when none is: steps taken
// under the read lock `read`, which is released; the result comes with the write lock.
MappedExpr resolve_or_create(TablesLock& lock, std::optional<TablesReadGuard>& read,
                             const std::shared_ptr<Resource>& prefix, std::string_view suffix) {
  std::shared_ptr<Resource> existing = Resource::get_resource_ref(prefix, suffix);
  if (existing && existing->has_context()) {
    read.reset();
    TablesWriteGuard tables = lock.tables.write(kTablesLockPoisoned);
    return MappedExpr{std::move(tables), std::move(existing)};
  }
  std::string full = prefix->expr();
  full.append(suffix);
  std::vector<std::weak_ptr<Resource>> matches;
  if (auto key = keyexpr::try_from(full)) matches = Resource::get_matches((*read)->data, *key);
  read.reset();
  TablesWriteGuard tables = lock.tables.write(kTablesLockPoisoned);
  std::shared_ptr<Resource> res = Resource::make_resource(*tables, prefix, suffix);
  matches.push_back(res);
  Resource::match_resource(res, std::move(matches));
  return MappedExpr{std::move(tables), std::move(res)};
}

void disable_routes_of(Tables& tables, const std::shared_ptr<FaceState>& face, const std::shared_ptr<Resource>& res) {
  hat::HatTrait& hat = region_hat(tables, *face);
  hat.disable_data_routes(res);
  hat.disable_query_routes(res);
  face->update_interceptors_caches(res);
}

}  // namespace detail::resource_ids

namespace ids_detail = detail::resource_ids;

hat::HatTrait& region_hat(Tables& tables, const FaceState& face) {
  std::unique_ptr<hat::HatTrait>* hat = tables.hats.get(face.region);
  QUREL_ASSERT(hat != nullptr, "a face's region always has a strategy");
  return **hat;
}

const hat::HatTrait& region_hat(const Tables& tables, const FaceState& face) {
  return region_hat(const_cast<Tables&>(tables), face);
}

void enter_declare_span(std::optional<log::Span>& span, std::string_view name, message::EntityId id,
                        const message::WireExpr& expr, NodeId node_id, const message::QueryableInfoType* info) {
  if (!log::enabled(kFaceLogTarget, log::Level::debug)) return;
  if (info == nullptr) {
    span.emplace(name, std::initializer_list<log::SpanField>{{"id", std::to_string(id)},
                                                             {"expr", fmt::format("{}", expr)},
                                                             {"node_id", std::to_string(node_id)}});
    return;
  }
  span.emplace(name, std::initializer_list<log::SpanField>{{"id", std::to_string(id)},
                                                           {"expr", fmt::format("{}", expr)},
                                                           {"node_id", std::to_string(node_id)},
                                                           {"complete", info->complete ? "true" : "false"},
                                                           {"distance", std::to_string(info->distance)}});
}

const std::shared_ptr<Resource>* resolve_scope(const TablesData& tables, const FaceState& face,
                                               const message::WireExpr& expr) {
  if (expr.scope() == message::kRootExprId) return &tables.root_res;
  const ExprMappings& mappings =
      expr.mapping() == message::Mapping::Sender ? face.remote_mappings : face.local_mappings;
  return mappings.get(expr.scope());
}

namespace detail::resource_ids {

// The prefix of a subscriber, queryable or token (un)declaration, under the read lock `read`;
// null (after "Unknown wire expr") when the scope is unknown.
std::shared_ptr<Resource> declared_prefix(const Face& face, const TablesReadGuard& read,
                                          const message::WireExpr& expr) {
  const std::shared_ptr<Resource>* prefix = resolve_scope(read->data, *face.state, expr);
  if (prefix == nullptr) {
    log_unknown_wire_expr(expr);
    return nullptr;
  }
  return *prefix;
}

}  // namespace detail::resource_ids

std::optional<MappedExpr> with_mapped_expr(const Face& face, const message::WireExpr& expr) {
  std::optional<TablesReadGuard> read(face.tables->tables.read(kTablesLockPoisoned));
  const std::shared_ptr<Resource> held = ids_detail::declared_prefix(face, *read, expr);
  if (!held) return std::nullopt;
  MappedExpr mapped = ids_detail::resolve_or_create(*face.tables, read, held, expr.suffix());
  ids_detail::log_mapped(expr, mapped.res);
  return mapped;
}

std::optional<MappedExpr> with_mapped_nullable_expr(const Face& face, const message::WireExpr& expr,
                                                    MissingResource missing) {
  if (expr.is_empty()) {
    TablesWriteGuard tables = face.tables->tables.write(kTablesLockPoisoned);
    MappedExpr mapped{std::move(tables), nullptr};
    ids_detail::log_mapped(expr, nullptr);
    return mapped;
  }
  std::optional<TablesReadGuard> read(face.tables->tables.read(kTablesLockPoisoned));
  const std::shared_ptr<Resource> held = ids_detail::declared_prefix(face, *read, expr);
  if (!held) return std::nullopt;
  std::shared_ptr<Resource> found = Resource::get_resource_ref(held, expr.suffix());
  if (!found) {
    if (missing == MissingResource::Drop) {
      QLOG(error, ids_detail::kFaceTarget, "Unknown resource prefix={} suffix={}", held->expr(), expr.suffix());
      return std::nullopt;
    }
    MappedExpr mapped = ids_detail::resolve_or_create(*face.tables, read, held, expr.suffix());
    ids_detail::log_mapped(expr, mapped.res);
    return mapped;
  }
  read.reset();
  TablesWriteGuard tables = face.tables->tables.write(kTablesLockPoisoned);
  MappedExpr mapped{std::move(tables), std::move(found)};
  ids_detail::log_mapped(expr, mapped.res);
  return mapped;
}

void register_expr(TablesLock& lock, const std::shared_ptr<FaceState>& face, message::ExprId id,
                   const message::WireExpr& expr) {
  std::optional<TablesReadGuard> read(lock.tables.read(kTablesLockPoisoned));
  const std::shared_ptr<Resource>* prefix = resolve_scope((*read)->data, *face, expr);
  if (prefix == nullptr) {
    QLOG(error, ids_detail::kResourceTarget, "{} Declare resource with unknown scope {}!", face->to_string(),
         expr.scope());
    return;
  }
  if (const std::shared_ptr<Resource>* mapped = face->remote_mappings.get(id)) {
    const std::string_view old_expr = (*mapped)->expr();
    const std::string_view prefix_expr = (*prefix)->expr();
    const bool same = old_expr.size() == prefix_expr.size() + expr.suffix().size() &&
                      old_expr.starts_with(prefix_expr) && old_expr.ends_with(expr.suffix());
    if (!same) {
      QLOG(error, ids_detail::kResourceTarget, "{} Resource {} remapped. Remapping unsupported!", face->to_string(),
           id);
    }
    return;
  }
  const std::shared_ptr<Resource> held = *prefix;
  MappedExpr mapped = ids_detail::resolve_or_create(lock, read, held, expr.suffix());
  std::shared_ptr<FaceContext>& ctx =
      mapped.res->face_ctxs.get_or_insert_with(face->id, [&] { return std::make_shared<FaceContext>(face); });
  ctx->remote_expr_id = id;
  face->remote_mappings.insert(id, mapped.res);
  ids_detail::disable_routes_of(*mapped.tables, face, mapped.res);
}

void unregister_expr(TablesLock& lock, const std::shared_ptr<FaceState>& face, message::ExprId id) {
  TablesWriteGuard tables = lock.tables.write(kTablesLockPoisoned);
  std::optional<std::shared_ptr<Resource>> removed = face->remove_remote_mapping(id);
  if (!removed) {
    QLOG(error, ids_detail::kResourceTarget, "{} Undeclare unknown resource!", face->to_string());
    return;
  }
  const std::shared_ptr<Resource> res = std::move(*removed);
  if (std::shared_ptr<FaceContext>* ctx = res->face_ctxs.get(face->id)) (*ctx)->remote_expr_id.reset();
  ids_detail::disable_routes_of(*tables, face, res);
  Resource::clean(res);
}

}  // namespace qurel::net::routing
