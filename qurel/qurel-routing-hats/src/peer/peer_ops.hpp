// What the peer strategy's operation files share: the declarations it hands to the sink toward
// one face, the face's context on a resource, the owned-face tests and the text forms of its
// spans. Private to the library.
// Thread safety: the declaration helpers run under the tables write lock.
#pragma once

#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/peer.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include "common/declare.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qurel::net::routing::hat::peer::ops {

// The common Declare toward one face of the region.
inline void send(DispatchContext& ctx, const log::Target& target, const std::shared_ptr<FaceState>& dst,
                 message::DeclareBody body, std::optional<std::string> full_expr,
                 std::optional<message::InterestId> interest_id = std::nullopt) {
  send_declaration(ctx, target, dst, std::move(body), std::move(full_expr), interest_id);
}

// Forwards an Interest on `face`, in a routing context carrying `res`'s full key (empty
// without resource), through the sink: it leaves after the call's declarations, once the
// locks are released.
void send_interest(DispatchContext& ctx, FaceState& face, message::Interest msg, const std::shared_ptr<Resource>& res);

using hat::face_context;
using hat::routed_text;

// Whether the face's initial interest (id 0) is recorded and not yet finalized.
bool initial_interest_open(const FaceState& face);

// Whether `interest` asks for `res`: no resource, or its resource matches `res`.
inline bool interest_covers(const RemoteInterest& interest, const std::shared_ptr<Resource>& res) {
  return !interest.res || Resource::matches(interest.res, res);
}

// Visits every registered resource matching the routed expression whose full key is `key`:
// the cached match list of the expression's resource when it has one, else a search of the
// tree. The core keeps the lists free of dead entries: one is a broken invariant.
template <class F>
void for_each_routed_match(const TablesData& tables, RoutingExpr& expr, keyexpr key, F&& visit) {
  const std::shared_ptr<Resource>& res = expr.resource();
  const auto& matches = res && res->has_context() ? res->context->matches : Resource::get_matches(tables, key);
  for (const auto& weak : matches) {
    std::shared_ptr<Resource> match = weak.lock();
    QUREL_ASSERT(match != nullptr, "a resource's matches are alive");
    visit(match);
  }
}

inline std::string res_text(const std::shared_ptr<Resource>& res) { return res ? res->expr() : "None"; }

}  // namespace qurel::net::routing::hat::peer::ops
