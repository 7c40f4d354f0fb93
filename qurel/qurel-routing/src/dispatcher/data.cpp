#include <qurel/net/routing/internal/data.hpp>

#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/internal/inter_region_filter.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/protocol/hlc.hpp>
#include <qurel/result/assert.hpp>

#include "dispatcher/resource_ids.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace qurel::net::routing {

namespace detail::data {

constexpr const char* kTarget = "qurel::net::routing::dispatcher::pubsub";

// The data path asks its logger's level through a handle made once: the lookup by name takes
// a lock.
const log::Target& target() {
  static const log::Target handle{kTarget};
  return handle;
}

std::string route_text(const DataRoute& route) {
  std::string text = "[";
  for (const Direction& d : route) {
    if (text.size() > 1) text += ", ";
    text += d.debug_string();
  }
  return text + "]";
}

// Computes the combined route over every region strategy (each region's part from its own
// cache when the resource has a context).
SharedDataRoute compute_combined_route(const Tables& tables, const FaceState& face, RoutingExpr& expr,
                                       NodeId node_id) {
  const std::shared_ptr<Resource>& res = expr.resource();
  const bool cached = res && res->has_context();
  RouteBuilder<Direction> combined;
  tables.hats.for_each([&](const Region& region, const std::unique_ptr<hat::HatTrait>& hat) {
    const NodeId hat_context = hat->map_routing_context(tables.data, face, node_id);
    auto compute = [&] { return hat->compute_data_route(tables.data, face.region, expr, hat_context); };
    SharedDataRoute part;
    if (cached) {
      HatResourceContext* ctx = res->hat_context(region);
      const HatTablesData* data = tables.data.hats.get(region);
      QUREL_ASSERT(ctx != nullptr && data != nullptr,
                   "a registered resource and the tables have data for every strategy region");
      part = get_or_compute_route(ctx->data_routes, data->version, face.region, hat_context, compute);
    } else {
      part = compute();
    }
    for (const Direction& d : *part) {
      // A closing face may still be in its strategy's part while its close withdraws it.
      if (d.dst_face->closing.load(std::memory_order_acquire)) continue;
      combined.insert(d.dst_face->id, [&] { return d; });
    }
  });
  DataRoute route = std::move(combined).take();
  for (std::size_t i = 0; i < route.size(); ++i) {
    Direction& d = route[i];
    d.same_address_as_previous = i > 0 && route[i - 1].node_id == d.node_id &&
                                 route[i - 1].wire_expr == d.wire_expr;
  }
  return std::make_shared<const DataRoute>(std::move(route));
}

// The combined route of a full key that names no resource, from the tables' key cache. Only
// keys under the root are cached: toward a face the route's keys then depend on the key text
// alone, never on a prefix's declared ids. An invalid key is never cached, so its warning is
// logged for every message as before.
SharedDataRoute key_route(const Tables& tables, const FaceState& face, RoutingExpr& expr, NodeId routing_context,
                          NodeId node_id) {
  KeyRoutesLock& cache = *tables.data.root_res->key_routes();
  const std::uint64_t version = tables.data.routes_version;
  const std::string_view key = expr.suffix();
  if (auto hit = cache.read("a route cache lock is never poisoned")->get_route(version, key, face.region, routing_context)) {
    return hit;
  }
  SharedDataRoute route = compute_combined_route(tables, face, expr, node_id);
  if (!expr.key_expr()) return route;
  cache.write("a route cache lock is never poisoned")->set_route(version, key, face.region, routing_context, route);
  return route;
}

// Stamps a Put without timestamp, or checks the received one against the tables' clock `hlc`
// (none: nothing to do). False when the message must be dropped.
bool stamp(protocol::HLC* hlc, bool drop_future_timestamp, message::Push& msg) {
  auto* put = std::get_if<message::Put>(&msg.payload);
  if (hlc == nullptr || put == nullptr) return true;
  if (!put->timestamp) {
    put->timestamp = hlc->new_timestamp();
    QLOG(trace, kTarget, "Adding timestamp to DataInfo: Some({})", *put->timestamp);
    return true;
  }
  QResult<void> accepted = hlc->update_with_timestamp(*put->timestamp);
  if (accepted) return true;
  if (drop_future_timestamp) {
    QLOG(error, kTarget, "Error treating timestamp for received Data ({}). Drop it!", accepted.error().message());
    return false;
  }
  put->timestamp = hlc->new_timestamp();
  QLOG(error, kTarget, "Error treating timestamp for received Data ({}). Replace timestamp: Some({})",
       accepted.error().message(), *put->timestamp);
  return true;
}

// The direction's key and node id, put in `msg`: the suffix text is copied into the message's
// own text when it has one (no allocation while it fits), and not at all when that text already
// is the direction's (the same key toward several sessions, or none toward declared ids).
[[gnu::always_inline]] inline void address(message::Push& msg, const Direction& d) {
  msg.ext_nodeid = message::NodeIdType{d.node_id};
  message::WireExpr& w = msg.wire_expr;
  w.set_scope(d.wire_expr.scope());
  w.set_mapping(d.wire_expr.mapping());
  const std::string_view suffix = d.wire_expr.suffix();
  if (w.is_borrowed() || w.is_viewed()) {
    w.set_suffix(suffix);
    return;
  }
  const std::string_view held = w.suffix();
  if (held.size() != suffix.size() || std::memcmp(held.data(), suffix.data(), suffix.size()) != 0) {
    w.set_suffix(suffix);
  }
}


using Passing = boost::container::small_vector<const Direction*, 16>;

// One face's last routing decision: everything route_data settles under the tables lock for a
// message with this key and node id, made at tables generation `generation`. No write lock
// taken since means none of what it was made from changed (the strategies, faces, mappings,
// resources and route versions change only under the write lock), so the decision stands.
struct RouteMemo {
  std::uint64_t generation = 0;
  message::ExprId scope = 0;
  message::Mapping mapping = message::kDefaultMapping;
  NodeId node_id = 0;
  std::string suffix;
  // Holds every direction and its face alive; `passing` points into it.
  SharedDataRoute route;
  // The destinations the message goes to, in route order.
  boost::container::small_vector<const Direction*, 4> passing;
  // The tables' clock and timestamp rule, constant for the tables' life.
  protocol::HLC* hlc = nullptr;
  bool drop_future_timestamp = false;

  bool matches(std::uint64_t now, const message::Push& msg) const {
    return generation == now && scope == msg.wire_expr.scope() && mapping == msg.wire_expr.mapping() &&
           node_id == msg.ext_nodeid.node_id && suffix == msg.wire_expr.suffix();
  }
};

// The slot's marks; a decision is allocated with new, so its address is never one of them.
RouteMemo* const kInUse = reinterpret_cast<RouteMemo*>(std::uintptr_t{1});
RouteMemo* const kClosed = reinterpret_cast<RouteMemo*>(std::uintptr_t{2});

bool is_decision(const RouteMemo* memo) { return memo != nullptr && memo != kInUse && memo != kClosed; }

// A route_data call's hold on its face's slot: the decision (or the right to make one) is this
// thread's alone until the hold ends, when it goes back to the slot; if the face closed
// meanwhile, it is dropped instead.
class MemoHold {
 public:
  explicit MemoHold(DataRouteMemoSlot& slot) : slot_(slot), taken_(slot.memo_.exchange(kInUse, std::memory_order_acq_rel)) {}
  MemoHold(const MemoHold&) = delete;
  MemoHold& operator=(const MemoHold&) = delete;
  ~MemoHold() {
    if (taken_ == kInUse) return;  // another call holds the slot
    RouteMemo* expected = kInUse;
    if (!slot_.memo_.compare_exchange_strong(expected, taken_, std::memory_order_acq_rel) && is_decision(taken_)) {
      delete taken_;
    }
  }

  // The held decision when it stands for `msg` at tables generation `now`, else null.
  const RouteMemo* valid(std::uint64_t now, const message::Push& msg) const {
    return is_decision(taken_) && taken_->matches(now, msg) ? taken_ : nullptr;
  }
  // Whether a new decision may be kept: the slot was free and the face is open.
  bool may_keep() const { return taken_ != kInUse && taken_ != kClosed; }
  // The record to fill, made on first use; call only when may_keep().
  RouteMemo& record() {
    if (taken_ == nullptr) taken_ = new RouteMemo;
    return *taken_;
  }

 private:
  DataRouteMemoSlot& slot_;
  RouteMemo* taken_;
};

// Sends `msg` to the destinations `passing` of `route`. The route handle keeps every direction
// (and its face) alive; no routing lock is held.
template <class Directions>
void send_to(const DataRoute& route, const Directions& passing, message::Push& msg, protocol::Reliability reliability,
             bool consume) {
  if (passing.empty()) return;
  if (route.size() == 1) {
    const Direction& d = *passing.front();
    if (consume) {
      address(msg, d);
      d.dst_face->primitives->send_push(msg, reliability);
    } else {
      message::Push copy = msg;
      address(copy, d);
      d.dst_face->primitives->send_push(copy, reliability);
    }
    return;
  }
  // One message serves every destination, which may not change it: a consumed put is addressed
  // in place, otherwise one copy is; only its key and node id change between destinations.
  auto send_all = [&](message::Push& out) {
    out.ext_tstamp.reset();
    for (std::size_t i = 0; i < passing.size(); ++i) {
      const Direction& d = *passing[i];
      // The message already carries the key of the route's previous direction when that one
      // was the last sent.
      if (i == 0 || !d.same_address_as_previous || passing[i - 1] != &d - 1) address(out, d);
      d.dst_face->primitives->send_push_shared(out, reliability);
    }
  };
  if (consume) {
    send_all(msg);
    return;
  }
  message::Push copy = msg;
  send_all(copy);
}

}  // namespace detail::data

namespace dd = detail::data;

DataRouteMemoSlot::~DataRouteMemoSlot() {
  dd::RouteMemo* held = memo_.load(std::memory_order_acquire);
  if (dd::is_decision(held)) delete held;
}

void DataRouteMemoSlot::close() {
  // A holder finds the mark when it is done and drops its decision itself.
  dd::RouteMemo* held = memo_.exchange(dd::kClosed, std::memory_order_acq_rel);
  if (dd::is_decision(held)) delete held;
}

SharedDataRoute get_data_route(const Tables& tables, const FaceState& face, RoutingExpr& expr, NodeId routing_context,
                               NodeId node_id) {
  const std::shared_ptr<Resource>& res = expr.resource();
  if (!res && expr.prefix() == tables.data.root_res) return dd::key_route(tables, face, expr, routing_context, node_id);
  if (!res || !res->has_context()) return dd::compute_combined_route(tables, face, expr, node_id);
  return get_or_compute_route(res->context->data_routes, tables.data.routes_version, face.region, routing_context,
                              [&] { return dd::compute_combined_route(tables, face, expr, node_id); });
}

void route_data(const std::shared_ptr<TablesLock>& tables_ref, const std::shared_ptr<FaceState>& face,
                message::Push& msg, protocol::Reliability reliability, bool consume) {
  // Traces are written as the decision is made: with them on, every message is decided anew.
  const bool traced = dd::target().enabled(log::Level::trace) || InterRegionFilter::traced();
  dd::MemoHold memo(face->data_route_memo);
  if (!traced) {
    if (const dd::RouteMemo* known = memo.valid(tables_ref->tables.generation(), msg)) {
      if (known->route->empty()) return;
      if (!dd::stamp(known->hlc, known->drop_future_timestamp, msg)) return;
      dd::send_to(*known->route, known->passing, msg, reliability, consume);
      return;
    }
  }
  std::optional<TablesReadGuard> guard(tables_ref->tables.read(kTablesLockPoisoned));
  const Tables& tables = **guard;
  // Read under the read lock, so no writer can take the lock between this and the decision.
  const std::uint64_t generation = tables_ref->tables.generation();
  const std::shared_ptr<Resource>* prefix = resolve_scope(tables.data, *face, msg.wire_expr);
  if (prefix == nullptr) {
    QLOG(error, dd::kTarget, "{} Route data with unknown scope {}!", face->to_string(), msg.wire_expr.scope());
    return;
  }
  QLOG(trace, dd::kTarget, "{} Route data for res {}{}", face->to_string(), (*prefix)->expr(), msg.wire_expr.suffix());
  const hat::HatTrait& own = region_hat(tables, *face);
  const NodeId received_node_id = msg.ext_nodeid.node_id;
  SharedDataRoute route;
  {
    // Borrows the message's suffix: it ends before the message is changed.
    RoutingExpr expr(*prefix, msg.wire_expr.suffix());
    const NodeId routing_context = own.map_routing_context(tables.data, *face, received_node_id);
    route = get_data_route(tables, *face, expr, routing_context, received_node_id);
  }
  if (dd::target().enabled(log::Level::trace)) QLOG(trace, dd::kTarget, "route={}", dd::route_text(*route));
  // Decided once per put rather than per destination: whether the filter must be asked even
  // for a destination on the source's side of the North boundary (only to write its trace),
  // and the producer's id, looked up when the filter first needs it.
  const bool filter_traced = InterRegionFilter::traced();
  std::optional<std::optional<protocol::QurelIdProto>> src_qid;
  auto passes = [&](const Direction& d) {
    const FaceState& dst = *d.dst_face;
    if (dst.id == face->id || (face->mcast_group && dst.mcast_group)) return false;
    if (!filter_traced && InterRegionFilter::same_side(face->region, dst.region)) return true;
    if (!src_qid) src_qid.emplace(own.remote_node_id_to_qid(*face, received_node_id));
    return InterRegionFilter{face->region, dst.region, *src_qid, face->qid, dst.qid}.resolve(tables);
  };
  dd::Passing passing;
  if (!route->empty()) {
    if (!dd::stamp(tables.data.hlc.get(), tables.data.drop_future_timestamp, msg)) return;
    passing.reserve(route->size());
    for (const Direction& d : *route) {
      if (passes(d)) passing.push_back(&d);
    }
  }
  // A decision that wrote a line for an unknown producer is made again for every message, so
  // that each one still writes it.
  if (!traced && memo.may_keep() && !(src_qid && !*src_qid)) {
    dd::RouteMemo& keep = memo.record();
    keep.generation = generation;
    keep.scope = msg.wire_expr.scope();
    keep.mapping = msg.wire_expr.mapping();
    keep.node_id = received_node_id;
    keep.suffix.assign(msg.wire_expr.suffix());
    keep.passing.assign(passing.begin(), passing.end());
    keep.route = route;
    keep.hlc = tables.data.hlc.get();
    keep.drop_future_timestamp = tables.data.drop_future_timestamp;
  }
  guard.reset();
  dd::send_to(*route, passing, msg, reliability, consume);
}

void Face::send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) {
  std::optional<log::Span> span;
  if (dd::target().enabled(log::Level::debug)) {
    span.emplace("send_push", std::initializer_list<log::SpanField>{
                                  {"expr", fmt::format("{}", msg.wire_expr)},
                                  {"is_reliable", reliability == protocol::Reliability::Reliable ? "true" : "false"},
                                  {"consume", consume ? "true" : "false"}});
  }
  route_data(tables, state, msg, reliability, consume);
}

}  // namespace qurel::net::routing
