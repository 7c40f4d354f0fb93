// The key-expression ids of a face and the resolution of a wire expression to a resource,
// shared by the declaration handlers and the data and query paths.
//  - resolve_scope: the prefix resource a wire expression's scope names for a face: the root
//    for scope 0; else the face's remote_mappings (mapping Sender: ids the peer declared) or
//    local_mappings (mapping Receiver: ids this node declared to the peer); null when unknown.
//  - with_mapped_expr / with_mapped_nullable_expr: resolve (or create) the resource of a
//    declaration / an undeclaration under the read lock, then hand it over with the write lock
//    held. The control mutex, which the caller holds, keeps the resolved resource valid across
//    the switch from read to write.
//  - register_expr / unregister_expr: DeclareKeyExpr and UndeclareKeyExpr.
// Thread safety: the declaration functions require the control mutex (checked by the lock
// analysis); resolve_scope is given the tables' data, so its caller holds the tables lock.
#pragma once

#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/message/wire_expr.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/tables.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace qurel::net::routing {

using TablesWriteGuard = sync::WriterPreferringRwLock<Tables>::WriteGuard;
using TablesReadGuard = sync::WriterPreferringRwLock<Tables>::ReadGuard;

// The strategy of `face`'s own region: every face region has one (a broken invariant
// otherwise).
hat::HatTrait& region_hat(Tables& tables, const FaceState& face);
const hat::HatTrait& region_hat(const Tables& tables, const FaceState& face);

// The target of the face handlers' log lines.
inline constexpr const char* kFaceLogTarget = "qurel::net::routing::dispatcher::face";

// Opens in `span` the debug span `name` of a subscriber or queryable (un)declaration with the
// fields id, expr, node_id (and complete, distance when `info` is given), only when its lines
// would be written.
void enter_declare_span(std::optional<log::Span>& span, std::string_view name, message::EntityId id,
                        const message::WireExpr& expr, NodeId node_id,
                        const message::QueryableInfoType* info = nullptr);

// The prefix `expr`'s scope names for `face`, or null when the face has no such id. The
// pointer is valid while the tables lock is held and the mappings do not change.
const std::shared_ptr<Resource>* resolve_scope(const TablesData& tables, const FaceState& face,
                                               const message::WireExpr& expr);

// A resolved (un)declaration: the tables write lock and the resource (null for an
// undeclaration that names none).
struct MappedExpr {
  TablesWriteGuard tables;
  std::shared_ptr<Resource> res;
};

// The resource of a subscriber, queryable or token declaration, created and matched when no
// registered one names the expression. None (after "Unknown wire expr") when the scope is
// unknown.
std::optional<MappedExpr> with_mapped_expr(const Face& face, const message::WireExpr& expr)
    QUREL_REQUIRES(face.tables->ctrl_lock);

// What an undeclaration whose expression names no resource does: subscribers and queryables
// drop it ("Unknown resource"), tokens create the resource.
enum class MissingResource { Drop, Create };

// The resource of an undeclaration: none for scope 0 with an empty suffix; none (after "Unknown
// wire expr" or "Unknown resource") when it cannot be resolved.
std::optional<MappedExpr> with_mapped_nullable_expr(const Face& face, const message::WireExpr& expr,
                                                    MissingResource missing) QUREL_REQUIRES(face.tables->ctrl_lock);

// DeclareKeyExpr `id` for `expr` from `face`; faults are logged.
void register_expr(TablesLock& lock, const std::shared_ptr<FaceState>& face, message::ExprId id,
                   const message::WireExpr& expr) QUREL_REQUIRES(lock.ctrl_lock);
// UndeclareKeyExpr `id` from `face`; an unknown id is logged.
void unregister_expr(TablesLock& lock, const std::shared_ptr<FaceState>& face, message::ExprId id)
    QUREL_REQUIRES(lock.ctrl_lock);

}  // namespace qurel::net::routing
