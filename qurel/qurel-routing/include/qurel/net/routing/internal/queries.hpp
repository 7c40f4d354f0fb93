// Query routing: a request entering a face goes to the queryables every region's strategy
// selects, numbered anew toward each destination face; replies return to the querier under its
// own request id and QoS; the querier gets exactly one final reply, when the last destination
// has answered, timed out or closed.
//  - Query: the routing record of one routed request (the querier's face, its request id, the
//    request's QoS byte) and the number of pending entries that hold it: the entry whose
//    finalization brings it to 0 sends the final reply.
//  - insert_pending_query: records `query` as pending on `face` under a fresh request id
//    (skipping ids still pending there when the counter wraps), due to time out after
//    `timeout`. One timer task per face (on "net", through the face's task controller, ended
//    by its cancellation) sleeps until the face's earliest deadline: the querier then gets the
//    error reply "Timeout" as if from the destination, and the entry is finalized. It is given
//    the QueryBook, the value of queries_lock held for writing.
//  - finalize_pending_query: releases the entry's hold (its deadline is then ignored); the last
//    one sends the querier its final reply. Call it with no routing lock held.
//  - finalize_pending_queries: takes every pending entry of `face` out of the book, then
//    finalizes each with no lock held (the querier's primitives may route again from inside
//    its final reply). Used when a face closes.
//  - route_send_response / route_send_response_final: a reply or a final reply that `face`
//    sent for the request id it was given.
// Thread safety: every function may be called from any thread, with no routing lock held unless
// stated; the pending entries are the QueryBook, the value of the tables' queries_lock.
#pragma once

#include <qurel/message/qos_type.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/fwd.hpp>
#include <qurel/net/routing/query_book.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace qurel::net::routing {

class Query {
 public:
  Query(std::shared_ptr<FaceState> src_face, message::RequestId src_rid, message::QoSType qos)
      : src_face(std::move(src_face)), src_rid(src_rid), qos(qos) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  const std::shared_ptr<FaceState> src_face;
  const message::RequestId src_rid;
  const message::QoSType qos;

  // The pending entries holding the query (the routing call's own hold is not counted).
  std::size_t pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  friend message::RequestId insert_pending_query(const std::shared_ptr<TablesLock>& tables, QueryBook& book,
                                                 const std::shared_ptr<FaceState>& face,
                                                 const std::shared_ptr<Query>& query,
                                                 std::chrono::milliseconds timeout);
  friend void finalize_pending_query(PendingQuery entry);

  std::atomic<std::size_t> pending_{0};
};

message::RequestId insert_pending_query(const std::shared_ptr<TablesLock>& tables, QueryBook& book,
                                        const std::shared_ptr<FaceState>& face, const std::shared_ptr<Query>& query,
                                        std::chrono::milliseconds timeout);
void finalize_pending_query(PendingQuery entry);
void finalize_pending_queries(TablesLock& tables, const FaceState& face);

void route_send_response(const std::shared_ptr<TablesLock>& tables, const std::shared_ptr<FaceState>& face,
                         message::Response& msg);
void route_send_response_final(const std::shared_ptr<TablesLock>& tables, const std::shared_ptr<FaceState>& face,
                               message::RequestId rid);

}  // namespace qurel::net::routing
