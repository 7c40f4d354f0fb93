// What the broker's operation files share: the declarations it sends toward one face of its
// region, the face's context on a resource, the ids it draws for a face, the interest test
// and the walk over the resources matching a routed expression.
// Thread safety: the declaration helpers run under the tables write lock (they change the
// face's strategy data or the resource's face contexts); for_each_routed_match only reads.
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/broker.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>

#include <fmt/format.h>

#include "common/declare.hpp"

#include <cstdint>
#include <utility>
#include <memory>
#include <optional>
#include <string>

namespace qurel::net::routing::hat::broker::ops {

using hat::face_context;
using hat::routed_text;

// A fresh id toward the face: fetch-and-add on its counter (wraps as a u32).
inline std::uint32_t take_id(HatFace& face) { return face.next_id.fetch_add(1, std::memory_order_relaxed); }

// The common Declare toward one face of the region.
inline void send(DispatchContext& ctx, const log::Target& target, const std::shared_ptr<FaceState>& dst,
                 message::DeclareBody body, std::optional<std::string> full_expr,
                 std::optional<message::InterestId> interest_id = std::nullopt) {
  send_declaration(ctx, target, dst, std::move(body), std::move(full_expr), interest_id);
}

// Whether `interest` covers `res`: it has no resource, or its resource matches `res`.
inline bool interest_covers(const RemoteInterest& interest, const std::shared_ptr<Resource>& res) {
  return !interest.res || Resource::matches(interest.res, res);
}


// Visits every registered resource matching the routed expression whose full key is `key`:
// the cached match list of the expression's resource when it is registered, else a walk of the
// tree. Each entry is visited as a live shared handle.
template <class F>
void for_each_routed_match(const TablesData& tables, RoutingExpr& expr, keyexpr key, F&& visit) {
  const std::shared_ptr<Resource>& res = expr.resource();
  if (res && res->has_context()) {
    for (const auto& weak : res->context->matches) {
      if (std::shared_ptr<Resource> match = weak.lock()) visit(match);
    }
    return;
  }
  for (const auto& weak : Resource::get_matches(tables, key)) {
    if (std::shared_ptr<Resource> match = weak.lock()) visit(match);
  }
}

}  // namespace qurel::net::routing::hat::broker::ops
