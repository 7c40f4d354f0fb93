#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/interests.hpp>
#include <qurel/net/routing/queries.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/task/task_controller.hpp>

#include "dispatcher/resource_ids.hpp"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace qurel::net::routing {

namespace detail::face_close {

using Info = message::QueryableInfoType;

constexpr std::chrono::milliseconds kTerminateTimeout{10000};

// The resources the close pruned: freed only once the tables lock is released, since freeing
// ten thousand of them would stall routing as long again as unlinking them.
using Pruned = std::vector<std::shared_ptr<Resource>>;

// F's context leaves `res`, which is pruned when nothing else holds it. Every resource the
// close visits loses F's context, also where other faces keep the entity: a closed face's
// context there would hold the face for as long as the resource lives.
void forget(const std::shared_ptr<Resource>& res, FaceId face, Pruned& pruned) {
  res->face_ctxs.remove(face);
  Resource::clean(res, &pruned);
}

// Visits the resources one by one, each taken out of the set first: a resource whose turn has
// passed is held by nothing here, so that pruning a child later may prune it too.
template <class F>
void drain(ResourceSet resources, Pruned& pruned, F&& visit) {
  std::vector<std::shared_ptr<Resource>> order;
  order.reserve(resources.size());
  // Each may be pruned: one allocation now rather than a growing list under the lock.
  pruned.reserve(pruned.size() + resources.size());
  for (auto it = resources.begin(); it != resources.end();) order.push_back(std::move(resources.extract(it++).value()));
  for (std::shared_ptr<Resource>& held : order) {
    const std::shared_ptr<Resource> res = std::move(held);
    visit(res);
  }
}

void withdraw_subscribers(Tables& t, DispatchContext& ctx, hat::HatTrait& own, Pruned& pruned) {
  drain(own.unregister_face_subscribers(ctx), pruned, [&](const std::shared_ptr<Resource>& res) {
    own.disable_data_routes(res);
    std::vector<hat::HatTrait*> holders;
    t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) {
      if (hat->remote_subscribers_of(t.data, res)) holders.push_back(hat.get());
    });
    if (holders.size() == 1) {
      holders.front()->unpropagate_last_non_owned_subscriber(ctx, res);
    } else if (holders.empty()) {
      t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) { hat->unpropagate_subscriber(ctx, res); });
    }
    forget(res, ctx.src_face->id, pruned);
  });
}

void withdraw_queryables(Tables& t, DispatchContext& ctx, hat::HatTrait& own, Pruned& pruned) {
  const Region& own_region = ctx.src_face->region;
  drain(own.unregister_face_queryables(ctx), pruned, [&](const std::shared_ptr<Resource>& res) {
    own.disable_query_routes(res);
    std::vector<std::pair<Region, Info>> holders;
    t.hats.for_each([&](const Region& region, const std::unique_ptr<hat::HatTrait>& hat) {
      if (std::optional<Info> info = hat->remote_queryables_of(t.data, res)) holders.emplace_back(region, *info);
    });
    if (holders.empty()) {
      t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) { hat->unpropagate_queryable(ctx, res); });
    } else if (holders.size() == 1 && holders.front().first != own_region) {
      (*t.hats.get(holders.front().first))->unpropagate_last_non_owned_queryable(ctx, res);
    } else {
      t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) {
        std::optional<Info> merged;
        for (const auto& [region, info] : holders) {
          if (region == hat->region()) continue;
          merged = merged ? hat::merge_qabl_infos(*merged, info) : info;
        }
        hat->propagate_queryable(ctx, res, merged);
      });
    }
    forget(res, ctx.src_face->id, pruned);
  });
}

void withdraw_tokens(Tables& t, DispatchContext& ctx, hat::HatTrait& own, Pruned& pruned) {
  drain(own.unregister_face_tokens(ctx), pruned, [&](const std::shared_ptr<Resource>& res) {
    std::vector<hat::HatTrait*> holders;
    t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) {
      if (hat->remote_tokens_of(t.data, res)) holders.push_back(hat.get());
    });
    if (holders.size() == 1) {
      holders.front()->unpropagate_last_non_owned_token(ctx, res);
    } else if (holders.empty()) {
      t.hats.for_each([&](const Region&, std::unique_ptr<hat::HatTrait>& hat) { hat->unpropagate_token(ctx, res); });
    }
    forget(res, ctx.src_face->id, pruned);
  });
}

// A face of a multicast group or of a peer seen on one is in its region's group list, not in
// the faces map: it leaves that list, and the region's routes stop naming it.
void leave_group_lists(Tables& t, const std::shared_ptr<FaceState>& face) {
  HatTablesData* data = t.data.hats.get(face->region);
  if (data == nullptr) return;
  std::erase(data->group_faces, face);
  std::erase(data->group_peer_faces, face);
  if (std::unique_ptr<hat::HatTrait>* hat = t.hats.get(face->region)) (*hat)->disable_all_routes(t.data);
}

}  // namespace detail::face_close

namespace dfc = detail::face_close;

void Face::send_close() {
  if (state->closing.exchange(true)) return;
  std::optional<log::Span> span;
  if (log::enabled(kFaceLogTarget, log::Level::debug)) {
    span.emplace("send_close", std::initializer_list<log::SpanField>{{"src", state->to_string()}});
  }
  const std::shared_ptr<FaceState> face = state;
  if (!face->task_controller->terminate_all(dfc::kTerminateTimeout)) {
    QLOG(warn, kFaceLogTarget, "{} Some tasks of the closing face did not end in time", face->to_string());
  }
  finalize_pending_queries(*tables, *face);
  dfc::Pruned pruned;
  DeclarationSink sink;
  {
    auto ctrl = tables->ctrl_lock.lock(kCtrlLockPoisoned);
    finalize_pending_interests(*face, sink);
    auto t = tables->tables.write(kTablesLockPoisoned);
    DispatchContext ctx{tables, t->data, face, sink};
    hat::HatTrait& own = region_hat(*t, *face);
    dfc::withdraw_subscribers(*t, ctx, own, pruned);
    dfc::withdraw_queryables(*t, ctx, own, pruned);
    dfc::withdraw_tokens(*t, ctx, own, pruned);
    for (ExprMappings* mappings : {&face->remote_mappings, &face->local_mappings}) {
      std::vector<std::shared_ptr<Resource>> held;
      for (auto [id, res] : *mappings) held.push_back(res);
      mappings->clear();
      for (std::shared_ptr<Resource>& res : held) dfc::forget(std::exchange(res, nullptr), face->id, pruned);
    }
    std::vector<std::shared_ptr<Resource>> interest_resources;
    for (auto& [id, interest] : face->local_interests) {
      if (interest.res) interest_resources.push_back(std::move(interest.res));
    }
    face->local_interests.clear();
    for (auto& [id, res] : face->remote_key_interests) {
      if (res) interest_resources.push_back(std::move(res));
    }
    face->remote_key_interests.clear();
    for (std::shared_ptr<Resource>& res : interest_resources) dfc::forget(std::exchange(res, nullptr), face->id, pruned);
    own.close_face(ctx);
    // The root is never pruned: a context the face kept there (an id it declared for the empty
    // expression and undeclared since, say) would hold the closed face for the node's life.
    t->data.root_res->face_ctxs.remove(face->id);
    t->data.faces.erase(face->id);
    if (face->mcast_group) dfc::leave_group_lists(*t, face);
  }
  sink.deliver();
  pruned.clear();
  QLOG(debug, kFaceLogTarget, "return=()");
}

}  // namespace qurel::net::routing
