// What the client strategy's operations share: the declarations it hands to the sink toward
// the upstream face, the face contexts it marks, the matches of a routed expression and the
// admin space's sources. Private to the library.
#pragma once

#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/client.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace qurel::net::routing::hat::client {

// Hands toward `face` a Declare of `body` (no interest id, the declaration QoS, no timestamp,
// node id 0) in a routing context naming `res`'s full expression.
void emit_upstream(DispatchContext& ctx, const std::shared_ptr<FaceState>& face, const std::shared_ptr<Resource>& res,
                   message::DeclareBody body);

// `face`'s context on `res`, made when missing.
FaceContext& face_context(const std::shared_ptr<Resource>& res, const std::shared_ptr<FaceState>& face);
// `face`'s context on `res`, or null.
FaceContext* find_face_context(const Resource& res, FaceId face);

// The registered resources matching `expr` (whose key expression is valid): the cached
// matches of the resource it names when it has them, else a search of the tree. A match that
// no longer exists is a broken invariant.
std::vector<std::shared_ptr<Resource>> routed_matches(const TablesData& tables, RoutingExpr& expr, keyexpr key);

// Declares `res` to the upstream face `up` unless `declared` holds it: a new id of the face,
// recorded in `declared`, and the Declare of `make(id, key)` handed to the sink ("dst" logged
// at debug on `target`).
void declare_upstream_once(DispatchContext& ctx, const std::shared_ptr<FaceState>& up,
                           ResourceMap<std::uint32_t>& declared, const std::shared_ptr<Resource>& res,
                           const log::Target& target,
                           message::DeclareBody (*make)(std::uint32_t id, message::WireExpr key));
// Withdraws `res` from the upstream face `up` when `declared` holds it: the Declare of
// `make(id)` with the id it was declared under.
void undeclare_upstream(DispatchContext& ctx, const std::shared_ptr<FaceState>& up,
                        ResourceMap<std::uint32_t>& declared, const std::shared_ptr<Resource>& res,
                        const log::Target& target, message::DeclareBody (*make)(std::uint32_t id));

// The bodies of the subscriber and token declarations.
message::DeclareBody declare_subscriber_body(std::uint32_t id, message::WireExpr key);
message::DeclareBody declare_token_body(std::uint32_t id, message::WireExpr key);

// What a face's undeclaration of `id` leaves: `res` null for an unknown id; `duplicate` when
// another id of the face still names the resource.
struct RemovedEntity {
  std::shared_ptr<Resource> res;
  bool duplicate = false;
};
RemovedEntity remove_entity(std::map<message::EntityId, std::shared_ptr<Resource>>& entries, message::EntityId id);
// Files `res` under `id` in `entries`; a resource the id leaves unnamed joins `replaced`.
void file_entity(std::map<message::EntityId, std::shared_ptr<Resource>>& entries, ResourceSet& replaced,
                 message::EntityId id, const std::shared_ptr<Resource>& res);
// Empties `entries` and `replaced` (a closing face's), clears the face's `mark` on each
// resource and returns the resources, each once.
ResourceSet drain_entities(std::map<message::EntityId, std::shared_ptr<Resource>>& entries, ResourceSet& replaced,
                           FaceId face, bool FaceContext::*mark);

// Appends `face`'s id to `res`'s sources under the face's role.
void add_face_source(ResourceMap<Sources>& sources, const std::shared_ptr<Resource>& res, const FaceState& face);

}  // namespace qurel::net::routing::hat::client
