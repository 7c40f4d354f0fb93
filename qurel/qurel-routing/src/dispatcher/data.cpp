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
#include <functional>
#include <initializer_list>
#include <span>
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

// The same slice (not merely the same bytes): the same buffer, window and kind.
[[gnu::always_inline]] inline bool same_slice(const buffers::QSlice& x, const buffers::QSlice& y) {
  return x.buffer() == y.buffer() && x.data() == y.data() && x.len() == y.len() && x.kind() == y.kind();
}

[[gnu::always_inline]] inline bool same_slices(const buffers::QBuf& a, const buffers::QBuf& b) {
  const std::span<const buffers::QSlice> x = a.slices();
  const std::span<const buffers::QSlice> y = b.slices();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!same_slice(x[i], y[i])) return false;
  }
  return true;
}

template <class T, class Same = std::equal_to<>>
[[gnu::always_inline]] inline bool same_optional(const std::optional<T>& a, const std::optional<T>& b,
                                                 Same same = {}) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// Without a call for the usual empty lists.
[[gnu::always_inline]] inline bool same_unknown(const std::vector<message::QExtUnknown>& a,
                                                const std::vector<message::QExtUnknown>& b) {
  return a.size() == b.size() && (a.empty() || a == b);
}

// `given` still is the body `original` was copied into: equal values, sharing the same slices.
// A destination that moved, replaced or rewrote any part of it makes this false. The payload,
// what a destination that keeps the message takes, is compared first.
[[gnu::always_inline]] inline bool same_body(const message::PushBody& given, const message::PushBody& original) {
  if (given.index() != original.index()) return false;
  if (const auto* put = std::get_if<message::Put>(&given)) {
    const auto& o = *std::get_if<message::Put>(&original);
    return same_slices(put->payload, o.payload) &&
           same_optional(put->ext_attachment, o.ext_attachment, same_slices) &&
           same_optional(put->timestamp, o.timestamp) && same_optional(put->ext_sinfo, o.ext_sinfo) &&
           put->ext_shm == o.ext_shm && put->encoding.id == o.encoding.id &&
           same_optional(put->encoding.schema, o.encoding.schema, same_slice) &&
           same_unknown(put->ext_unknown, o.ext_unknown);
  }
  const auto& del = *std::get_if<message::Del>(&given);
  const auto& o = *std::get_if<message::Del>(&original);
  return same_optional(del.ext_attachment, o.ext_attachment, same_slices) &&
         same_optional(del.timestamp, o.timestamp) && same_optional(del.ext_sinfo, o.ext_sinfo) &&
         same_unknown(del.ext_unknown, o.ext_unknown);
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
  boost::container::small_vector<const Direction*, 16> passing(route->size());
  std::size_t count = 0;
  for (const Direction& d : *route) {
    if (passes(d)) passing[count++] = &d;
  }
  guard.reset();
  if (count == 0) return;
  // One message serves the destinations in turn: each gets a frame of its own, and the body is
  // copied from the caller's again only when a destination changed it (implementations may),
  // so the payload's counts are not raised and dropped once per destination.
  message::Push out;
  out.ext_qos = msg.ext_qos;
  out.payload = msg.payload;
  for (std::size_t i = 0; i < count; ++i) {
    const Direction& d = *passing[i];
    if (i > 0) {
      if (!dd::same_body(out.payload, msg.payload)) out.payload = msg.payload;
      out.ext_qos = msg.ext_qos;
      out.ext_tstamp.reset();
    }
    dd::address(out, d);
    d.dst_face->primitives->send_push(out, reliability);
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
