#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/routing/dispatch_context.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>

#include "dispatcher/resource_ids.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace qurel::net::routing {

namespace detail::interests {

constexpr const char* kTarget = "qurel::net::routing::dispatcher::interests";

bool has_current_part(message::InterestMode mode) { return (static_cast<unsigned>(mode) & 1u) != 0; }
bool has_future_part(message::InterestMode mode) { return static_cast<unsigned>(mode) >= 2; }

void enter_span(std::optional<log::Span>& span, const message::Interest& msg) {
  if (!log::enabled(kTarget, log::Level::debug)) return;
  span.emplace("interest", std::initializer_list<log::SpanField>{
                               {"id", std::to_string(msg.id)},
                               {"mode", std::string(message::interest_mode_name(msg.mode))},
                               {"opts", fmt::format("{:?}", msg.options)},
                               {"expr", msg.wire_expr ? fmt::format("{}", *msg.wire_expr) : std::string("None")}});
}

// The checks of which face may send which interest: false when the interest is dropped; the
// aggregate option is cleared in `msg` where it may not be honoured.
bool accept(const FaceState& face, message::Interest& msg) {
  const bool north = face.region.is_north();
  if (north && face.whatami != WhatAmI::Peer) {
    QLOG(error, kTarget, "Ignoring interest from non-peer north-bound face (illegal) src={}", face.to_string());
    return false;
  }
  if (!north && face.whatami == WhatAmI::Router) {
    QLOG(warn, kTarget, "Ignoring interest from router (unsupported)");
    return false;
  }
  const auto without_aggregate = [&] {
    msg.options = message::InterestOptions(
        static_cast<std::uint8_t>(msg.options.as_u8() & ~message::InterestOptions::kAggregate));
  };
  if (face.whatami == WhatAmI::Peer && msg.options.aggregate_set()) {
    QLOG(warn, kTarget, "Ignoring aggregate interest option from peer (unsupported)");
    without_aggregate();
  }
  if (msg.options.tokens_set() && msg.options.aggregate_set()) {
    QLOG(error, kTarget, "Ignoring aggregate interest option for tokens (illegal)");
    without_aggregate();
  }
  if (msg.mode == message::InterestMode::Current) {
    constexpr std::uint8_t kSqt = message::InterestOptions::kSubscribers | message::InterestOptions::kQueryables |
                                  message::InterestOptions::kTokens;
    if ((msg.options.as_u8() & kSqt) != message::InterestOptions::kTokens) {
      QLOG(error, kTarget, "Current interests may only refer to tokens (illegal)");
      return false;
    }
  }
  return true;
}

// The entities of every region but `own` matching `res`, merged in region order (a later
// region's entry replaces an earlier one's).
template <class Map, class Query>
Map others_matching(const Tables& t, const Region& own, const std::shared_ptr<Resource>& res, Query query) {
  Map merged;
  t.hats.for_each([&](const Region&, const std::unique_ptr<hat::HatTrait>& hat) {
    if (hat->region() == own) return;
    for (auto& entry : ((*hat).*query)(t.data, res)) {
      if constexpr (requires { entry.second; }) {
        merged.insert_or_assign(entry.first, entry.second);
      } else {
        merged.insert(entry);
      }
    }
  });
  return merged;
}

}  // namespace detail::interests

namespace di = detail::interests;

void Face::send_interest(message::Interest& msg) {
  DeclarationSink sink = msg.mode == message::InterestMode::Final
                             ? DeclarationSink::refusing("a strategy emits no declaration while ending an interest")
                             : DeclarationSink();
  {
    auto ctrl = tables->ctrl_lock.lock(kCtrlLockPoisoned);
    if (msg.mode == message::InterestMode::Final) {
      interest_final(*ctrl, msg, sink);
    } else {
      interest(*ctrl, msg, sink);
    }
  }
  sink.deliver();
}

void Face::interest(InterestBook& interests, message::Interest& msg, DeclarationSink& sink) {
  std::optional<log::Span> span;
  di::enter_span(span, msg);
  if (!di::accept(*state, msg)) return;
  const bool key_interest = msg.options.keyexprs_set() && di::has_future_part(msg.mode);

  std::optional<TablesWriteGuard> guard;
  std::shared_ptr<Resource> res;
  if (msg.wire_expr) {
    if (key_interest) {
      auto read = tables->tables.read(kTablesLockPoisoned);
      if (resolve_scope(read->data, *state, *msg.wire_expr) == nullptr) {
        QLOG(error, di::kTarget, "{} Declare keyexpr interest with unknown scope {}!", state->to_string(),
             msg.wire_expr->scope());
      }
    }
    std::optional<MappedExpr> mapped = with_mapped_expr(*this, *msg.wire_expr);
    if (!mapped) return;
    guard.emplace(std::move(mapped->tables));
    res = std::move(mapped->res);
  } else {
    guard.emplace(tables->tables.write(kTablesLockPoisoned));
  }
  // A key-expression interest declared again under its id replaces the former one.
  std::shared_ptr<Resource> replaced;
  if (key_interest) replaced = std::exchange(state->remote_key_interests[msg.id], res);

  Tables& t = **guard;
  DispatchContext ctx{tables, t.data, state, sink, interests};
  hat::HatTrait& own = region_hat(t, *state);
  std::optional<hat::Remote> src = own.new_remote(state, msg.ext_nodeid.node_id);
  if (!src) return;
  std::unique_ptr<hat::HatTrait>* north = t.hats.get(Region::north());
  QUREL_ASSERT(north != nullptr, "the routing tables always have a North strategy");
  const hat::RouteInterestResult result = (*north)->route_interest(ctx, msg, res, *src);
  if (di::has_current_part(msg.mode)) {
    const Region region = own.region();
    if (msg.options.subscribers_set()) {
      own.send_current_subscribers(ctx, msg, res,
                                   di::others_matching<ResourceMap<hat::SubscriberInfo>>(
                                       t, region, res, &hat::HatTrait::remote_subscribers_matching));
    }
    if (msg.options.queryables_set()) {
      own.send_current_queryables(ctx, msg, res,
                                  di::others_matching<ResourceMap<message::QueryableInfoType>>(
                                      t, region, res, &hat::HatTrait::remote_queryables_matching));
    }
    if (msg.options.tokens_set()) {
      own.send_current_tokens(
          ctx, msg, res, di::others_matching<ResourceSet>(t, region, res, &hat::HatTrait::remote_tokens_matching));
    }
  }
  if (di::has_future_part(msg.mode)) own.register_interest(ctx, msg, res);
  if (result == hat::RouteInterestResult::ResolvedCurrentInterest) own.send_declare_final(ctx, msg.id, *src);
  // A resource made for this interest alone (a current one, say) goes again, and so does the
  // one of an interest it replaced.
  if (res) Resource::clean(std::exchange(res, nullptr));
  if (replaced) Resource::clean(std::exchange(replaced, nullptr));
}

void Face::interest_final(InterestBook& interests, const message::Interest& msg, DeclarationSink& sink) {
  std::optional<log::Span> span;
  di::enter_span(span, msg);
  auto t = tables->tables.write(kTablesLockPoisoned);
  // The resources the interest held, pruned at the end when nothing else uses them: every
  // interest on a new key would otherwise leave a node in the tree.
  std::shared_ptr<Resource> key_res;
  if (auto found = state->remote_key_interests.find(msg.id); found != state->remote_key_interests.end()) {
    key_res = std::move(found->second);
    state->remote_key_interests.erase(found);
  }
  DispatchContext ctx{tables, t->data, state, sink, interests};
  std::optional<hat::RemoteInterest> remote = region_hat(*t, *state).unregister_interest(ctx, msg);
  if (remote) {
    std::unique_ptr<hat::HatTrait>* north = t->hats.get(Region::north());
    QUREL_ASSERT(north != nullptr, "the routing tables always have a North strategy");
    (*north)->route_interest_final(ctx, msg, *remote);
  }
  std::shared_ptr<Resource> res = remote ? std::exchange(remote->res, nullptr) : nullptr;
  remote.reset();
  if (res && res != key_res) Resource::clean(std::exchange(res, nullptr));
  res.reset();
  if (key_res) Resource::clean(std::exchange(key_res, nullptr));
}

}  // namespace qurel::net::routing
