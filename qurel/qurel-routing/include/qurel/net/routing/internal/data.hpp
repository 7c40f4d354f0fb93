// Data routing: a put or a delete entering a face goes to every destination the strategies of
// all regions compute for its key, on the caller's thread.
//  - route_data: resolves the message's wire expression against the face's mappings, takes the
//    route from the resource's two-level cache (computing and storing it when missing or
//    stale), stamps or checks a Put's timestamp with the tables' clock (only when the route
//    has a destination), filters the destinations (inter-region filter, never back to the
//    source face, never from one multicast-group face to another) and calls each
//    destination's EPrimitives::send_push after the tables lock is released. With one
//    destination and `consume` true the caller's message itself is passed on, with the
//    destination's wire expression and node id. With several, one message (no network
//    timestamp, the received QoS) is handed to each destination in turn through
//    EPrimitives::send_push_shared, with that destination's wire expression and node id: the
//    caller's own when `consume` is true, else one copy sharing the payload and attachment
//    slices, and the caller's wire expression and node id stay as they were. Faults (an unknown scope, a timestamp the clock rejects with drop_future_timestamp
//    set) drop the message with a log line.
//    The source face keeps its last decision (key, node id, route, the destinations that
//    passed the filters) with the tables generation it was made at: the next message with
//    the same key and node id, while no write lock was taken since, is routed on it without
//    the tables lock (only its timestamp is handled anew). The lines a decision writes (a
//    strategy's error, say) are written when it is made; with the data path's or the
//    filter's trace on, every message is decided anew, and so is one whose producer was
//    unknown to the filter.
//  - get_data_route: the combined route of `expr` for a message from `face`: cached per
//    resource for (face's region, routing context) under the tables' routes version, built from
//    each region strategy's route, itself cached per resource for (face's region, that
//    strategy's context) under that region's version. A valid full key under the root that
//    names no resource has its combined route cached by key text in the root's key cache under
//    the same routes version. Destinations offered by several regions keep the direction
//    of the earliest region slot.
// Thread safety: any number of threads at once; route_data takes the tables read lock itself
// when it must decide (call it with none held); get_data_route runs under the caller's read
// lock.
#pragma once

#include <qurel/message/push.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/protocol/reliability.hpp>

#include <memory>

namespace qurel::net::routing {

void route_data(const std::shared_ptr<TablesLock>& tables, const std::shared_ptr<FaceState>& face, message::Push& msg,
                protocol::Reliability reliability, bool consume);

// `routing_context`: what the face's region strategy maps the message's node id to;
// `node_id`: the node id as received, which each region's strategy maps for its own cache.
SharedDataRoute get_data_route(const Tables& tables, const FaceState& face, RoutingExpr& expr, NodeId routing_context,
                               NodeId node_id);

}  // namespace qurel::net::routing
