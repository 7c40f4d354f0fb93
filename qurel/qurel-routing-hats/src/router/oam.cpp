// The router's link-state messages: a received list is merged into the graph, what the routers
// it drops held is withdrawn from every region, and the trees are recomputed.
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/oam.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/net/protocol/network.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hats/internal/router.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/hat_span.hpp"
#include "router/router_parts.hpp"

namespace qurel::net::routing::hat::router {

namespace detail::oam {

using Info = message::QueryableInfoType;
using AllHats = RegionMap<HatTrait*>;

// Visits the resources one by one, each taken out of the set first, so that a resource whose
// turn has passed is held by nothing here and may be pruned.
template <class F>
void drain(ResourceSet resources, F&& visit) {
  std::vector<std::shared_ptr<Resource>> order(resources.begin(), resources.end());
  resources.clear();
  for (std::shared_ptr<Resource>& held : order) {
    const std::shared_ptr<Resource> res = std::move(held);
    visit(res);
  }
}

// The strategies still holding `res` by `holds` (region order).
template <class Holds>
std::vector<HatTrait*> holders_of(AllHats& hats, Holds&& holds) {
  std::vector<HatTrait*> out;
  hats.for_each([&](const Region&, HatTrait* hat) {
    if (holds(*hat)) out.push_back(hat);
  });
  return out;
}

void withdraw_subscriber(AllHats& hats, DispatchContext& ctx, HatTrait& own, const std::shared_ptr<Resource>& res) {
  own.disable_data_routes(res);
  const std::vector<HatTrait*> holders =
      holders_of(hats, [&](const HatTrait& hat) { return hat.remote_subscribers_of(ctx.tables, res); });
  if (holders.empty()) {
    hats.for_each([&](const Region&, HatTrait* hat) { hat->unpropagate_subscriber(ctx, res); });
    Resource::clean(res);
  } else if (holders.size() == 1) {
    holders.front()->unpropagate_last_non_owned_subscriber(ctx, res);
  }
}

void withdraw_queryable(AllHats& hats, DispatchContext& ctx, HatTrait& own, const std::shared_ptr<Resource>& res) {
  own.disable_query_routes(res);
  std::vector<std::pair<Region, Info>> holders;
  hats.for_each([&](const Region& region, HatTrait* hat) {
    if (std::optional<Info> info = hat->remote_queryables_of(ctx.tables, res)) holders.emplace_back(region, *info);
  });
  if (holders.empty()) {
    hats.for_each([&](const Region&, HatTrait* hat) { hat->unpropagate_queryable(ctx, res); });
    Resource::clean(res);
  } else if (holders.size() == 1) {
    hats[holders.front().first]->unpropagate_last_non_owned_queryable(ctx, res);
  } else {
    // Each strategy is told what the other regions still serve.
    hats.for_each([&](const Region& region, HatTrait* hat) {
      std::optional<Info> merged;
      for (const auto& [holder, info] : holders) {
        if (holder != region) merged = merged ? merge_qabl_infos(*merged, info) : info;
      }
      hat->propagate_queryable(ctx, res, merged);
    });
  }
}

void withdraw_token(AllHats& hats, DispatchContext& ctx, const std::shared_ptr<Resource>& res) {
  const std::vector<HatTrait*> holders =
      holders_of(hats, [&](const HatTrait& hat) { return hat.remote_tokens_of(ctx.tables, res); });
  if (holders.empty()) {
    hats.for_each([&](const Region&, HatTrait* hat) { hat->unpropagate_token(ctx, res); });
    Resource::clean(res);
  } else if (holders.size() == 1) {
    holders.front()->unpropagate_last_non_owned_token(ctx, res);
  }
}

}  // namespace detail::oam

namespace doam = detail::oam;

QResult<void> Hat::handle_oam(DispatchContext& ctx, message::Oam& oam, OtherHats& others) {
  HatSpan span(router_target(), log::Level::debug);
  if (span.on()) span.open("handle_oam", {{"self", region_.to_string()}, {"oam_id", fmt::format("{}", oam.id)}});
  if (oam.id != message::kOamLinkStateId) {
    span.ret("Ok(())");
    return {};
  }
  const message::OamBody body = oam.take_body();
  const auto* buf = std::get_if<buffers::QBuf>(&body);
  if (buf == nullptr) {
    span.ret("Ok(())");
    return {};
  }
  buffers::QBufReader reader(*buf);
  buffers::ReadResult<net_protocol::LinkStateList> list = net_protocol::Qurel080Routing::read(reader);
  if (!list) {
    span.ret("Err(failed to decode link state)");
    return std::unexpected(QERR("failed to decode link state"));
  }
  if (router_target().enabled(log::Level::trace)) {
    router_target().write(log::Level::trace, fmt::format("linkstate={}", *list));
  }
  // The list's numbering belongs to the link it came on: a router reached by two links at once
  // (a reconnection that overlapped) has it on each.
  const net_protocol::LinkStateChanges changes =
      net().link_states(std::move(list->link_states), ctx.src_face->qid, face_hat(*ctx.src_face).link_id);
  ResourceSet subs;
  ResourceSet qabls;
  ResourceSet tokens;
  for (const auto& [index, qid] : changes.removed_nodes) subs.merge(unregister_node_subscribers(qid));
  for (const auto& [index, qid] : changes.removed_nodes) qabls.merge(unregister_node_queryables(qid));
  for (const auto& [index, qid] : changes.removed_nodes) tokens.merge(unregister_node_tokens(qid));
  doam::AllHats hats = others;
  hats.insert(region_, this);
  doam::drain(std::move(subs), [&](const auto& res) { doam::withdraw_subscriber(hats, ctx, *this, res); });
  doam::drain(std::move(qabls), [&](const auto& res) { doam::withdraw_queryable(hats, ctx, *this, res); });
  doam::drain(std::move(tokens), [&](const auto& res) { doam::withdraw_token(hats, ctx, res); });
  net().outbox().defer_into(ctx.sink);
  compute_trees_async(ctx.tables_ref);
  span.ret("Ok(())");
  return {};
}

}  // namespace qurel::net::routing::hat::router
