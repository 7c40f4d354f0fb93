#include <qurel/net/routing/internal/queries.hpp>

#include <qurel/asio/asio.hpp>
#include <qurel/log/duration.hpp>
#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/routing/hat/hat.hpp>
#include <qurel/net/routing/internal/inter_region_filter.hpp>
#include <qurel/net/routing/resource.hpp>
#include <qurel/net/routing/route.hpp>
#include <qurel/net/routing/routing_expr.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/task_handle.hpp>
#include <qurel/task/cancellation_token.hpp>
#include <qurel/task/deadline_driver.hpp>
#include <qurel/task/deadline_queue.hpp>
#include <qurel/task/race.hpp>
#include <qurel/task/task_controller.hpp>

#include "dispatcher/resource_ids.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qurel::net::routing {

namespace detail::queries {

constexpr const char* kTarget = "qurel::net::routing::dispatcher::queries";

const log::Target& target() {
  static const log::Target handle{kTarget};
  return handle;
}

void send_final(const FaceState& face, message::RequestId rid, message::QoSType qos) {
  message::ResponseFinal final_reply{.rid = rid, .ext_qos = qos, .ext_tstamp = std::nullopt};
  face.primitives->send_response_final(final_reply);
}

// Removes the entry `rid` of `face` under queries_lock; none when it is no longer pending.
std::optional<PendingQuery> take_pending(TablesLock& tables, const FaceState& face, message::RequestId rid) {
  return tables.queries_lock.write(kQueriesLockPoisoned)->take(face.id, rid);
}

// The destination `dst` stayed silent on `rid`: the querier gets the error reply "Timeout" (as
// if the destination had sent it) and the entry is finalized, unless a final reply or the
// face's close came first.
void time_out(const std::shared_ptr<TablesLock>& tables, const std::shared_ptr<FaceState>& dst,
              message::RequestId rid, message::QoSType qos) {
  message::Err err;
  static constexpr std::uint8_t kTimeout[] = {'T', 'i', 'm', 'e', 'o', 'u', 't'};
  err.payload = buffers::QBuf::copy_of(kTimeout);
  message::Response reply{.rid = rid,
                          .wire_expr = message::WireExpr::empty(),
                          .payload = std::move(err),
                          .ext_qos = qos,
                          .ext_tstamp = std::nullopt,
                          .ext_respid = protocol::EntityGlobalIdProto{dst->qid, 0}};
  route_send_response(tables, dst, reply);
  std::optional<PendingQuery> entry = take_pending(*tables, *dst, rid);
  if (!entry) return;
  QLOG(warn, kTarget, "{}:{} Didn't receive final reply for query {}:{}: Timeout({})!", dst->to_string(), rid,
       entry->query->src_face->to_string(), entry->query->src_rid, log::LogDuration{entry->timeout});
  finalize_pending_query(std::move(*entry));
}

using Clock = std::chrono::steady_clock;
using Deadline = task::DeadlineQueue<message::RequestId>::Entry;

}  // namespace detail::queries

// A face's deadlines and its timer task's wake (part of the QueryBook: reached under
// queries_lock). An entry that ended leaves its deadline behind: it is skipped when due.
struct QueryTimeouts {
  task::DeadlineQueue<message::RequestId> deadlines;
  task::DeadlineWake wake;
};

namespace detail::queries {

bool still_pending(const FaceQueries& face, const Deadline& d) {
  auto found = face.pending.find(d.key);
  return found != face.pending.end() && found->second.deadline == d.at;
}

// The face's timer task: times out the entries whose deadline passed, then sleeps until the
// next deadline, raced against the face's cancellation; ends when no deadline is left (the
// next pending entry starts another) or when the face's close took its entries.
asio::awaitable<void> query_timer(std::shared_ptr<TablesLock> tables, std::weak_ptr<FaceState> weak,
                                  std::shared_ptr<QueryTimeouts> timeouts, task::CancellationToken token) {
  auto turn = [&](task::DeadlineTimer& timer) -> std::function<void()> {
    std::shared_ptr<FaceState> face = weak.lock();
    auto queries = tables->queries_lock.write(kQueriesLockPoisoned);
    // The face's slot, while it still holds these timeouts (a close takes it away).
    const FaceQueries* own = face ? queries->find(face->id) : nullptr;
    if (own == nullptr || own->timeouts != timeouts) {
      timer.stop(timeouts->wake);
      return [] {};
    }
    std::optional<std::vector<Deadline>> due = timer.take_due(
        timeouts->wake, timeouts->deadlines, Clock::now(), [&](const Deadline& d) { return still_pending(*own, d); });
    if (!due || due->empty()) return [] {};
    std::vector<std::pair<message::RequestId, message::QoSType>> fired;
    fired.reserve(due->size());
    for (const Deadline& d : *due) fired.emplace_back(d.key, own->pending.at(d.key).query->qos);
    return [&tables, face = std::move(face), fired = std::move(fired)] {
      for (const auto& [rid, qos] : fired) time_out(tables, face, rid, qos);
    };
  };
  try {
    co_await task::drive_deadlines(
        turn, [&](asio::steady_timer& timer) { return task::race(token, task::sleep_until_expiry(timer)); });
  } catch (const runtime::TaskAborted&) {
    auto queries = tables->queries_lock.write(kQueriesLockPoisoned);
    timeouts->wake.stop();
  }
}

// Records `deadline` for `rid` on `face` (its slot `own` of the book), and starts the face's
// timer task, or wakes it when it would sleep past the deadline.
void add_deadline(const std::shared_ptr<TablesLock>& tables, const std::shared_ptr<FaceState>& face,
                  FaceQueries& own, const Deadline& deadline) {
  if (!own.timeouts) own.timeouts = std::make_shared<QueryTimeouts>();
  const std::shared_ptr<QueryTimeouts>& timeouts = own.timeouts;
  timeouts->deadlines.add(deadline, own.pending.size(), [&](const Deadline& d) { return still_pending(own, d); });
  if (timeouts->wake.wake_for(deadline.at)) {
    face->task_controller->spawn_with_rt(
        runtime::QRuntime::Net,
        query_timer(tables, face, timeouts, face->task_controller->get_cancellation_token()));
  }
}

// The candidates of one region for a request from `face`: from the resource's cache of that
// region when it has one, computed otherwise.
SharedQueryRoute region_candidates(const Tables& tables, const Region& region, const hat::HatTrait& hat,
                                   const FaceState& face, RoutingExpr& expr, NodeId node) {
  auto compute = [&] { return hat.compute_query_route(tables.data, face.region, expr, node); };
  const std::shared_ptr<Resource>& res = expr.resource();
  if (!res || !res->has_context()) return compute();
  HatResourceContext* ctx = res->hat_context(region);
  const HatTablesData* data = tables.data.hats.get(region);
  QUREL_ASSERT(ctx != nullptr && data != nullptr,
               "a registered resource and the tables have data for every strategy region");
  return get_or_compute_route(ctx->query_routes, data->version, face.region, node, compute);
}

// Selects the destinations of one region's candidates by the request's target and records each
// as pending on its face (a face already in the route gets nothing more).
void compute_final_route(const std::shared_ptr<TablesLock>& lock, QueryBook& book, const Tables& tables,
                         const FaceState& face, const std::shared_ptr<Query>& query, message::QueryTarget target,
                         std::chrono::milliseconds timeout, const QueryRoute& candidates,
                         const std::optional<protocol::QurelIdProto>& src, RouteBuilder<QueryDirection>& route) {
  auto passes = [&](const QueryTargetQabl& q) {
    const FaceState& dst = *q.dir.dst_face;
    if (dst.id == face.id || (face.mcast_group && dst.mcast_group)) return false;
    // Checked under queries_lock: a face whose close already finalized its pending queries
    // gets no new one (it would wait for its timeout).
    if (dst.closing.load(std::memory_order_acquire)) return false;
    return InterRegionFilter{face.region, q.region, src, face.qid, dst.qid}.resolve(tables);
  };
  auto complete = [](const QueryTargetQabl& q) { return q.info && q.info->complete; };
  auto add = [&](const QueryTargetQabl& q) {
    route.insert(q.dir.dst_face->id, [&] {
      const message::RequestId rid = insert_pending_query(lock, book, q.dir.dst_face, query, timeout);
      QLOG(debug, kTarget, "dst={} dst.target={}", q.dir.dst_face->to_string(), target);
      return QueryDirection{q.dir, rid};
    });
  };
  if (target == message::QueryTarget::BestMatching) {
    for (const QueryTargetQabl& q : candidates) {
      if (complete(q) && passes(q)) {
        add(q);
        return;
      }
    }
  }
  for (const QueryTargetQabl& q : candidates) {
    if (target == message::QueryTarget::AllComplete && !complete(q)) continue;
    if (passes(q)) add(q);
  }
}

std::string dirs_text(const std::vector<QueryDirection>& dirs) {
  std::string text = "[";
  for (const QueryDirection& d : dirs) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("({}, {})", d.dir.debug_string(), d.rid);
  }
  return text + "]";
}

}  // namespace detail::queries

namespace dq = detail::queries;

message::RequestId insert_pending_query(const std::shared_ptr<TablesLock>& tables, QueryBook& book,
                                        const std::shared_ptr<FaceState>& face, const std::shared_ptr<Query>& query,
                                        std::chrono::milliseconds timeout) {
  FaceQueries& own = book.of(face->id);
  // An id still pending when the counter comes round again is skipped: replacing its entry
  // would lose that query's final reply.
  do {
    ++own.next_id;
  } while (own.pending.contains(own.next_id));
  const message::RequestId rid = own.next_id;
  const auto deadline = task::deadline_after(timeout);
  own.pending.emplace(rid, PendingQuery{query, deadline, timeout});
  query->pending_.fetch_add(1, std::memory_order_acq_rel);
  dq::add_deadline(tables, face, own, {deadline, rid});
  return rid;
}

void finalize_pending_query(PendingQuery entry) {
  Query& query = *entry.query;
  if (query.pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  QLOG(debug, dq::kTarget, "{}:{} Propagate final reply", query.src_face->to_string(), query.src_rid);
  dq::send_final(*query.src_face, query.src_rid, query.qos);
}

FaceQueries* QueryBook::find(FaceId face) {
  auto found = faces_.find(face);
  return found == faces_.end() ? nullptr : &found->second;
}

const FaceQueries* QueryBook::find(FaceId face) const { return const_cast<QueryBook*>(this)->find(face); }

const PendingQuery* QueryBook::find(FaceId face, message::RequestId rid) const {
  const FaceQueries* own = find(face);
  if (own == nullptr) return nullptr;
  auto found = own->pending.find(rid);
  return found == own->pending.end() ? nullptr : &found->second;
}

std::optional<PendingQuery> QueryBook::take(FaceId face, message::RequestId rid) {
  FaceQueries* own = find(face);
  if (own == nullptr) return std::nullopt;
  auto found = own->pending.find(rid);
  if (found == own->pending.end()) return std::nullopt;
  PendingQuery entry = std::move(found->second);
  own->pending.erase(found);
  return entry;
}

std::vector<PendingQuery> QueryBook::take_face(FaceId face) {
  std::vector<PendingQuery> entries;
  auto found = faces_.find(face);
  if (found == faces_.end()) return entries;
  entries.reserve(found->second.pending.size());
  for (auto& [rid, entry] : found->second.pending) entries.push_back(std::move(entry));
  // Its timer task ends at its next wake, finding nothing due.
  if (found->second.timeouts) found->second.timeouts->deadlines.clear();
  faces_.erase(found);
  return entries;
}

void finalize_pending_queries(TablesLock& tables, const FaceState& face) {
  std::vector<PendingQuery> entries = tables.queries_lock.write(kQueriesLockPoisoned)->take_face(face.id);
  for (PendingQuery& entry : entries) finalize_pending_query(std::move(entry));
}

void route_send_response(const std::shared_ptr<TablesLock>& tables, const std::shared_ptr<FaceState>& face,
                         message::Response& msg) {
  std::optional<TablesReadGuard> guard(tables->tables.read(kTablesLockPoisoned));
  const std::shared_ptr<Resource>* prefix = nullptr;
  if (!msg.wire_expr.is_empty()) {
    prefix = resolve_scope((*guard)->data, *face, msg.wire_expr);
    if (prefix == nullptr) {
      QLOG(error, dq::kTarget, "{} Routing reply {} for unknown scope {}", face->to_string(), msg.rid,
           msg.wire_expr.scope());
      return;
    }
  }
  std::optional<sync::WriterPreferringRwLock<QueryBook>::ReadGuard> queries(
      tables->queries_lock.read(kQueriesLockPoisoned));
  const PendingQuery* pending = (*queries)->find(face->id, msg.rid);
  if (pending == nullptr) {
    QLOG(warn, dq::kTarget, "{}:{} Route reply: Query not found!", face->to_string(), msg.rid);
    return;
  }
  const std::shared_ptr<Query> query = pending->query;
  if (prefix != nullptr) {
    std::string full;
    {
      RoutingExpr expr(*prefix, msg.wire_expr.suffix());
      std::optional<keyexpr> key = expr.key_expr();
      if (!key) {
        QLOG(error, dq::kTarget, "{}:{} Route reply: wire expr {} does not map to a valid key expression!",
             face->to_string(), msg.rid, msg.wire_expr);
        return;
      }
      full.assign(key->as_str());
    }
    msg.wire_expr = message::WireExpr::from_key(full);
  }
  QLOG(trace, dq::kTarget, "{}:{} Route reply for query {}:{} ({})", face->to_string(), msg.rid,
       query->src_face->to_string(), query->src_rid, msg.wire_expr.suffix());
  guard.reset();
  queries.reset();
  msg.rid = query->src_rid;
  msg.ext_qos = query->qos;
  query->src_face->primitives->send_response(msg);
}

void route_send_response_final(const std::shared_ptr<TablesLock>& tables, const std::shared_ptr<FaceState>& face,
                               message::RequestId rid) {
  std::optional<PendingQuery> entry = dq::take_pending(*tables, *face, rid);
  if (!entry) {
    QLOG(warn, dq::kTarget, "{}:{} Route final reply: Query not found!", face->to_string(), rid);
    return;
  }
  QLOG(debug, dq::kTarget, "{}:{} Received final reply for query {}:{} strong_count={}", face->to_string(), rid,
       entry->query->src_face->to_string(), entry->query->src_rid, entry->query->pending());
  finalize_pending_query(std::move(*entry));
}

void Face::route_query(message::Request& msg) {
  std::optional<TablesReadGuard> guard(tables->tables.read(kTablesLockPoisoned));
  const Tables& t = **guard;
  const std::shared_ptr<Resource>* prefix = resolve_scope(t.data, *state, msg.wire_expr);
  if (prefix == nullptr) {
    QLOG(error, dq::kTarget, "{}:{} Route query with unknown scope {}! Send final reply.", state->to_string(), msg.id,
         msg.wire_expr.scope());
    guard.reset();
    dq::send_final(*state, msg.id, msg.ext_qos);
    return;
  }
  QLOG(debug, dq::kTarget, "{}:{} Route query for res {}{}", state->to_string(), msg.id, (*prefix)->expr(),
       msg.wire_expr.suffix());
  RouteBuilder<QueryDirection> route;
  {
    RoutingExpr expr(*prefix, msg.wire_expr.suffix());
    auto queries = tables->queries_lock.write(kQueriesLockPoisoned);
    const auto query = std::make_shared<Query>(state, msg.id, msg.ext_qos);
    const hat::HatTrait& own = region_hat(t, *state);
    const NodeId received = msg.ext_nodeid.node_id;
    const std::chrono::milliseconds timeout = msg.ext_timeout.value_or(t.data.queries_default_timeout);
    t.hats.for_each([&](const Region& region, const std::unique_ptr<hat::HatTrait>& hat) {
      const NodeId node = hat->map_routing_context(t.data, *state, received);
      const SharedQueryRoute candidates = dq::region_candidates(t, region, *hat, *state, expr, node);
      const std::optional<protocol::QurelIdProto> src = own.remote_node_id_to_qid(*state, received);
      dq::compute_final_route(tables, *queries, t, *state, query, msg.ext_target, timeout, *candidates, src, route);
    });
  }
  guard.reset();
  if (dq::target().enabled(log::Level::trace)) QLOG(trace, dq::kTarget, "dirs={}", dq::dirs_text(route.route()));
  if (route.route().empty()) {
    QLOG(debug, dq::kTarget, "{}:{} Send final reply (no matching queryables or not master)", state->to_string(),
         msg.id);
    dq::send_final(*state, msg.id, msg.ext_qos);
    return;
  }
  for (const QueryDirection& d : route.route()) {
    QLOG(trace, dq::kTarget, "{}:{} Propagate query to {}:{}", state->to_string(), msg.id, d.dir.dst_face->to_string(),
         d.rid);
    message::Request out{.id = d.rid,
                         .wire_expr = d.dir.wire_expr,
                         .ext_qos = msg.ext_qos,
                         .ext_tstamp = msg.ext_tstamp,
                         .ext_nodeid = message::NodeIdType{d.dir.node_id},
                         .ext_target = msg.ext_target,
                         .ext_budget = msg.ext_budget,
                         .ext_timeout = msg.ext_timeout,
                         .payload = msg.payload};
    d.dir.dst_face->primitives->send_request(out);
  }
}

void Face::send_request(message::Request& msg) {
  std::optional<log::Span> span;
  if (dq::target().enabled(log::Level::debug)) {
    span.emplace("send_request", std::initializer_list<log::SpanField>{{"self", state->to_string()},
                                                                       {"id", std::to_string(msg.id)},
                                                                       {"expr", fmt::format("{}", msg.wire_expr)}});
  }
  route_query(msg);
  QLOG(debug, dq::kTarget, "return=()");
}

void Face::send_response(message::Response& msg) {
  std::optional<log::Span> span;
  if (dq::target().enabled(log::Level::debug)) {
    span.emplace("send_response", std::initializer_list<log::SpanField>{{"self", state->to_string()},
                                                                        {"rid", std::to_string(msg.rid)},
                                                                        {"expr", fmt::format("{}", msg.wire_expr)}});
  }
  route_send_response(tables, state, msg);
  QLOG(debug, dq::kTarget, "return=()");
}

void Face::send_response_final(message::ResponseFinal& msg) {
  std::optional<log::Span> span;
  if (dq::target().enabled(log::Level::debug)) {
    span.emplace("send_response_final", std::initializer_list<log::SpanField>{{"self", state->to_string()},
                                                                              {"rid", std::to_string(msg.rid)}});
  }
  route_send_response_final(tables, state, msg.rid);
  QLOG(debug, dq::kTarget, "return=()");
}

}  // namespace qurel::net::routing
