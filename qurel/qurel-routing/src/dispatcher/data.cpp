#include <qurel/net/routing/data.hpp>

#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/inter_region_filter.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/protocol/hlc.hpp>
#include <qurel/result/assert.hpp>

#include "dispatcher/resource_ids.hpp"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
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

// Stamps a Put without timestamp, or checks the received one against the clock. False when the
// message must be dropped.
bool stamp(const TablesData& tables, message::Push& msg) {
  auto* put = std::get_if<message::Put>(&msg.payload);
  if (!tables.hlc || put == nullptr) return true;
  if (!put->timestamp) {
    put->timestamp = tables.hlc->new_timestamp();
    QLOG(trace, kTarget, "Adding timestamp to DataInfo: Some({})", *put->timestamp);
    return true;
  }
  QResult<void> accepted = tables.hlc->update_with_timestamp(*put->timestamp);
  if (accepted) return true;
  if (tables.drop_future_timestamp) {
    QLOG(error, kTarget, "Error treating timestamp for received Data ({}). Drop it!", accepted.error().message());
    return false;
  }
  put->timestamp = tables.hlc->new_timestamp();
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

}  // namespace detail::data

namespace dd = detail::data;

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
  std::optional<TablesReadGuard> guard(tables_ref->tables.read(kTablesLockPoisoned));
  const Tables& tables = **guard;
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
  if (route->empty()) return;
  if (!dd::stamp(tables.data, msg)) return;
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
  // The route handle keeps every direction (and its face) alive once the lock is released.
  if (route->size() == 1) {
    const Direction& d = route->front();
    if (!passes(d)) return;
    guard.reset();
    if (consume) {
      dd::address(msg, d);
      d.dst_face->primitives->send_push(msg, reliability);
    } else {
      message::Push copy = msg;
      dd::address(copy, d);
      d.dst_face->primitives->send_push(copy, reliability);
    }
    return;
  }
  boost::container::small_vector<const Direction*, 16> passing;
  passing.reserve(route->size());
  for (const Direction& d : *route) {
    if (passes(d)) passing.push_back(&d);
  }
  guard.reset();
  if (passing.empty()) return;
  // One message serves every destination, which may not change it: a consumed put is addressed
  // in place, otherwise one copy is; only its key and node id change between destinations.
  auto send_all = [&](message::Push& out) {
    out.ext_tstamp.reset();
    for (std::size_t i = 0; i < passing.size(); ++i) {
      const Direction& d = *passing[i];
      // The message already carries the key of the route's previous direction when that one
      // was the last sent.
      if (i == 0 || !d.same_address_as_previous || passing[i - 1] != &d - 1) dd::address(out, d);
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
