// The session side of queryables: their record in the session's table, the shared record of a
// delivered get with its reply path, and the hand-off of a get to the accepting queryables.
// Private to the library.
#pragma once

#include <qurel/api/queryable.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/sync/rw_lock.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace qurel {

class SessionState;

struct QueryableState {
  std::uint32_t id = 0;
  KeyExpr key_expr;
  bool complete = false;
  Locality origin = Locality::Any;
  Callback<Query> callback;
};

// Where the responses of a delivered get go: a routing face (with the session that owns it,
// or none for a face that serves no session) or, for a get of this session, the session itself.
struct FaceReplyPath {
  std::shared_ptr<net::primitives::Primitives> face;
  std::optional<WeakSession> session;
};
struct LocalReplyPath {
  WeakSession session;
};
using ReplyPrimitives = std::variant<FaceReplyPath, LocalReplyPath>;

// One delivered get, shared by all its Query values; its destructor sends the final response
// on the thread that releases the last reference, which must hold no session lock.
struct QueryInner {
  QueryInner(KeyExpr key_expr, protocol::Parameters parameters, protocol::QurelIdProto qid, ReplyPrimitives primitives,
             std::optional<SourceInfo> source_info, std::uint32_t qid_request, std::uint8_t qos)
      : key_expr(std::move(key_expr)),
        parameters(std::move(parameters)),
        qid(qid),
        primitives(std::move(primitives)),
        source_info(std::move(source_info)),
        rid(qid_request),
        qos(qos) {}
  QueryInner(const QueryInner&) = delete;
  QueryInner& operator=(const QueryInner&) = delete;
  ~QueryInner();

  // Sends `msg` along the reply path.
  void send_response(message::Response& msg) const;

  KeyExpr key_expr;
  protocol::Parameters parameters;
  // The answering node's id.
  protocol::QurelIdProto qid;
  ReplyPrimitives primitives;
  std::optional<SourceInfo> source_info;
  std::uint32_t rid;
  std::uint8_t qos;
};

// Registers a queryable and declares it to routing unless its origin is SessionLocal. Errors:
// SessionClosedError (the callback and the notifier then dropped).
QResult<std::shared_ptr<QueryableState>> declare_queryable_inner(const WeakSession& session, const KeyExpr& key_expr,
                                                                 bool complete, Locality origin,
                                                                 Callback<Query> callback,
                                                                 std::optional<SyncGroupNotifier> notifier);

// Removes a queryable and undeclares it to routing. A closed session: success, nothing done.
// Errors: "Unable to find queryable".
QResult<void> close_queryable(const WeakSession& session, std::uint32_t id);

// Hands one get to the queryables that accept it, releasing `guard` (the state's read lock)
// before the first callback runs. A get no queryable accepts gets its final response before
// this returns. A closed session drops it with no response.
void handle_query(const WeakSession& session, sync::RwLock<SessionState>::ReadGuard guard, bool local,
                  const KeyExpr& key_expr, std::string_view parameters, std::uint32_t rid, QueryTarget target,
                  std::uint8_t qos, std::optional<SourceInfo> source_info, std::optional<QueryValue> body,
                  std::optional<QBytes> attachment);

}  // namespace qurel

template <>
struct fmt::formatter<qurel::QueryableState> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::QueryableState& q, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "Queryable{{ id: {}, key_expr: {}, complete: {} }}", q.id, q.key_expr, q.complete);
  }
};
