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
#include <initializer_list>
#include <string>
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
    for (const Direction& d : *part) combined.insert(d.dst_face->id, [&] { return d; });
  });
  return std::move(combined).build();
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
// own text when it has one (no allocation while it fits).
void address(message::Push& msg, const Direction& d) {
  msg.wire_expr.set_scope(d.wire_expr.scope());
  msg.wire_expr.set_mapping(d.wire_expr.mapping());
  msg.wire_expr.set_suffix(d.wire_expr.suffix());
  msg.ext_nodeid = message::NodeIdType{d.node_id};
}

// The same slice (not merely the same bytes): the same buffer, window and kind.
bool same_slice(const buffers::QSlice& x, const buffers::QSlice& y) {
  return x.buffer() == y.buffer() && x.data() == y.data() && x.len() == y.len() && x.kind() == y.kind();
}

bool same_slices(const buffers::QBuf& a, const buffers::QBuf& b) {
  return std::ranges::equal(a.slices(), b.slices(), same_slice);
}

template <class T, class Same>
bool same_optional(const std::optional<T>& a, const std::optional<T>& b, Same same) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// `given` still is the body `original` was copied into: equal values, sharing the same slices.
// A destination that moved, replaced or rewrote any part of it makes this false.
bool same_body(const message::PushBody& given, const message::PushBody& original) {
  if (given.index() != original.index()) return false;
  if (const auto* put = std::get_if<message::Put>(&given)) {
    const auto& o = std::get<message::Put>(original);
    return same_slices(put->payload, o.payload) &&
           same_optional(put->ext_attachment, o.ext_attachment, same_slices) && put->timestamp == o.timestamp &&
           put->ext_sinfo == o.ext_sinfo && put->ext_shm == o.ext_shm && put->encoding.id == o.encoding.id &&
           same_optional(put->encoding.schema, o.encoding.schema, same_slice) && put->ext_unknown == o.ext_unknown;
  }
  const auto& del = std::get<message::Del>(given);
  const auto& o = std::get<message::Del>(original);
  return same_optional(del.ext_attachment, o.ext_attachment, same_slices) && del.timestamp == o.timestamp &&
         del.ext_sinfo == o.ext_sinfo && del.ext_unknown == o.ext_unknown;
}

}  // namespace detail::data

namespace dd = detail::data;

SharedDataRoute get_data_route(const Tables& tables, const FaceState& face, RoutingExpr& expr, NodeId routing_context,
                               NodeId node_id) {
  const std::shared_ptr<Resource>& res = expr.resource();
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
  const std::optional<protocol::QurelIdProto> src_qid = own.remote_node_id_to_qid(*face, received_node_id);
  auto passes = [&](const Direction& d) {
    if (d.dst_face->id == face->id || (face->mcast_group && d.dst_face->mcast_group)) return false;
    return InterRegionFilter{face->region, d.dst_face->region, src_qid, face->qid, d.dst_face->qid}.resolve(tables);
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
  for (const Direction& d : *route) {
    if (passes(d)) passing.push_back(&d);
  }
  guard.reset();
  if (passing.empty()) return;
  // One message serves the destinations in turn: each gets a frame of its own, and the body is
  // copied from the caller's again only when a destination changed it (implementations may),
  // so the payload's counts are not raised and dropped once per destination.
  message::Push out;
  out.payload = msg.payload;
  for (const Direction* d : passing) {
    if (d != passing.front() && !dd::same_body(out.payload, msg.payload)) out.payload = msg.payload;
    out.ext_qos = msg.ext_qos;
    out.ext_tstamp.reset();
    dd::address(out, *d);
    d->dst_face->primitives->send_push(out, reliability);
  }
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
