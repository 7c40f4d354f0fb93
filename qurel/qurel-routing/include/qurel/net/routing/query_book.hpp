// QueryBook: the queries this node sent toward each face and not yet finished, with each
// face's next request id and the state of its timeouts. It is the value of the tables' queries
// lock (TablesLock::queries_lock), so an entry is reached only with that lock held. A face's
// close takes its entries out (finalize_pending_queries); its request counter goes with them.
// The mechanism that fills, times out and ends the entries is in internal/queries.hpp.
// Thread safety: none of its own; guarded by the queries lock.
#pragma once

#include <qurel/message/request.hpp>
#include <qurel/net/routing/fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qurel::net::routing {

// A query in flight (its record comes with query routing).
class Query;

// A query sent toward the face and not finished: the query, when it times out and after how
// long.
struct PendingQuery {
  std::shared_ptr<Query> query;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds timeout{0};
};

// The face's query timer: the deadlines of its pending queries and the one task that times
// them out (query routing's own).
struct QueryTimeouts;

// What the book holds for one face.
struct FaceQueries {
  std::unordered_map<message::RequestId, PendingQuery> pending;
  // The last request id given out toward the face.
  message::RequestId next_id = 0;
  // Made with the face's first pending query.
  std::shared_ptr<QueryTimeouts> timeouts;
};

class QueryBook {
 public:
  // The face's slot, made empty on first use.
  FaceQueries& of(FaceId face) { return faces_[face]; }
  // The face's slot; null when it has none.
  FaceQueries* find(FaceId face);
  const FaceQueries* find(FaceId face) const;
  // The entry `rid` pending on `face`; null when there is none.
  const PendingQuery* find(FaceId face, message::RequestId rid) const;
  // Takes the entry `rid` of `face` out of the book; none when there is none.
  std::optional<PendingQuery> take(FaceId face, message::RequestId rid);
  // Takes every pending entry of `face` out of the book, with its slot (the face closes: its
  // timer task then finds nothing and ends).
  std::vector<PendingQuery> take_face(FaceId face);

 private:
  std::unordered_map<FaceId, FaceQueries> faces_;
};

}  // namespace qurel::net::routing
