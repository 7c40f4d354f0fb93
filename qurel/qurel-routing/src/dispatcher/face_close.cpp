#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/interests.hpp>
#include <qurel/net/routing/internal/queries.hpp>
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

// Resources withdrawn per hold of the tables locks. Routing waits for one batch at a time
// rather than for every resource of the face: a face with ten thousand subscriptions would
// stall every put of the node for tens of milliseconds.
constexpr std::size_t kBatch = 256;

// The resources the close pruned: freed only once the tables lock is released, since freeing
// ten thousand of them would stall routing as long again as unlinking them.
using Pruned = std::vector<std::shared_ptr<Resource>>;

// The face is still where the tables keep it: the faces map, or its region's group lists.
bool listed(const Tables& t, const std::shared_ptr<FaceState>& face) {
  if (auto found = t.data.faces.find(face->id); found != t.data.faces.end()) return found->second == face;
  const HatTablesData* data = t.data.hats.get(face->region);
  if (data == nullptr) return false;
  return std::find(data->group_faces.begin(), data->group_faces.end(), face) != data->group_faces.end() ||
         std::find(data->group_peer_faces.begin(), data->group_peer_faces.end(), face) != data->group_peer_faces.end();
}

// The close's hold on the control mutex and the tables write lock, let go between batches of
// resources. What the close may leave half done between two batches is safe for others to
// see: routes skip the face once it is closing (and every route cached before was dropped
// when the hold was first taken), the strategies already forgot the face's entities before
// their resources are visited, and each resource's withdrawal is decided from the tables as
// they are when its turn comes, as if the others' changes had come before the close.
class Hold {
 public:
  Hold(const std::shared_ptr<TablesLock>& lock, const std::shared_ptr<FaceState>& face) : lock_(lock), face_(face) {
    take();
    listed_ = still_listed();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  Tables& tables() { return **t_; }
  DispatchContext ctx() { return DispatchContext{lock_, (*t_)->data, face_, sink_, **ctrl_}; }
  hat::HatTrait& own() { return region_hat(**t_, *face_); }
  DeclarationSink& sink() { return sink_; }
  Pruned& pruned() { return pruned_; }

  // Counts one resource about to be visited; once a batch is done, lets the tables go (the
  // declarations made so far are delivered and the pruned resources freed meanwhile) and
  // takes them again. False when the tables were closed in between: what was left of the face
  // went with them.
  bool next() {
    if (++visited_ % kBatch != 0) return true;
    let_go();
    take();
    return !listed_ || still_listed();
  }

  // Lets the tables go for good, then delivers and frees what the last batch left.
  void finish() { let_go(); }

 private:
  bool still_listed() const { return listed(**t_, face_); }
  void take() {
    ctrl_.emplace(lock_->ctrl_lock.lock(kCtrlLockPoisoned));
    t_.emplace(lock_->tables.write(kTablesLockPoisoned));
  }
  void let_go() {
    t_.reset();
    ctrl_.reset();
    sink_.deliver();
    pruned_.clear();
  }

  const std::shared_ptr<TablesLock>& lock_;
  const std::shared_ptr<FaceState>& face_;
  std::optional<sync::CheckedMutex<InterestBook>::Guard> ctrl_;
  std::optional<TablesWriteGuard> t_;
  DeclarationSink sink_;
  Pruned pruned_;
  std::size_t visited_ = 0;
  // Only a face the tables listed can be seen to leave them.
  bool listed_ = false;
};

// F's context leaves `res`, which is pruned when nothing else holds it. Every resource the
// close visits loses F's context, also where other faces keep the entity: a closed face's
// context there would hold the face for as long as the resource lives.
void forget(const std::shared_ptr<Resource>& res, FaceId face, Pruned& pruned) {
  res->face_ctxs.remove(face);
  Resource::clean(res, &pruned);
}

// Visits the resources one by one, each taken out of the set as its turn comes (one by one,
// so that the taking adds nothing to the first batch): a resource whose turn has passed is
// held by nothing here, so that pruning a child later may prune it too. False when the tables
// were closed between two batches.
template <class F>
bool drain(Hold& hold, ResourceSet resources, F&& visit) {
  // Each may be pruned: one allocation now rather than a growing list under the lock.
  hold.pruned().reserve(hold.pruned().size() + std::min(resources.size(), kBatch));
  while (!resources.empty()) {
    if (!hold.next()) return false;
    const std::shared_ptr<Resource> res = std::move(resources.extract(resources.begin()).value());
    DispatchContext ctx = hold.ctx();
    visit(hold.tables(), ctx, hold.own(), res);
  }
  return true;
}

bool withdraw_subscribers(Hold& hold) {
  DispatchContext start = hold.ctx();
  Pruned& pruned = hold.pruned();
  return drain(hold, hold.own().unregister_face_subscribers(start), [&](Tables& t, DispatchContext& ctx,
                                                                         hat::HatTrait& own,
                                                                         const std::shared_ptr<Resource>& res) {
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

bool withdraw_queryables(Hold& hold) {
  DispatchContext start = hold.ctx();
  Pruned& pruned = hold.pruned();
  const Region& own_region = start.src_face->region;
  return drain(hold, hold.own().unregister_face_queryables(start), [&](Tables& t, DispatchContext& ctx,
                                                                        hat::HatTrait& own,
                                                                        const std::shared_ptr<Resource>& res) {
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

bool withdraw_tokens(Hold& hold) {
  DispatchContext start = hold.ctx();
  Pruned& pruned = hold.pruned();
  return drain(hold, hold.own().unregister_face_tokens(start), [&](Tables& t, DispatchContext& ctx,
                                                                    hat::HatTrait&,
                                                                    const std::shared_ptr<Resource>& res) {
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
  // Its last routing decision may name faces that name it back.
  state->data_route_memo.close();
  std::optional<log::Span> span;
  if (log::enabled(kFaceLogTarget, log::Level::debug)) {
    span.emplace("send_close", std::initializer_list<log::SpanField>{{"src", state->to_string()}});
  }
  const std::shared_ptr<FaceState> face = state;
  if (!face->task_controller->terminate_all(dfc::kTerminateTimeout)) {
    QLOG(warn, kFaceLogTarget, "{} Some tasks of the closing face did not end in time", face->to_string());
  }
  finalize_pending_queries(*tables, *face);
  dfc::Hold hold(tables, face);
  {
    DispatchContext ctx = hold.ctx();
    finalize_pending_interests(ctx.interests, *face, hold.sink());
    // Routes cached before the close may name the face: none of them is used again, and the
    // ones computed from now on skip it.
    ctx.tables.routes_version = saturating_increment(ctx.tables.routes_version);
  }
  if (!dfc::withdraw_subscribers(hold) || !dfc::withdraw_queryables(hold) || !dfc::withdraw_tokens(hold)) {
    hold.finish();
    QLOG(debug, kFaceLogTarget, "{} The tables closed during the close", face->to_string());
    return;
  }
  {
    Tables& t = hold.tables();
    DispatchContext ctx = hold.ctx();
    dfc::Pruned& pruned = hold.pruned();
    // Interests forwarded on the face while the locks were let go between batches.
    finalize_pending_interests(ctx.interests, *face, hold.sink());
    for (ExprMappings* mappings : {&face->remote_mappings, &face->local_mappings}) {
      std::vector<std::shared_ptr<Resource>> held;
      for (auto [id, res] : *mappings) held.push_back(res);
      face->clear_mappings(*mappings);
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
    hold.own().close_face(ctx);
    // The root is never pruned: a context the face kept there (an id it declared for the empty
    // expression and undeclared since, say) would hold the closed face for the node's life.
    t.data.root_res->face_ctxs.remove(face->id);
    t.data.faces.erase(face->id);
    if (face->mcast_group) dfc::leave_group_lists(t, face);
  }
  hold.finish();
  QLOG(debug, kFaceLogTarget, "return=()");
}

}  // namespace qurel::net::routing
