#include <qurel/api/queryable.hpp>

#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <utility>

#include "entity_registration.hpp"
#include "matching_state.hpp"
#include "query_state.hpp"
#include "queryable_state.hpp"
#include "session_inner.hpp"

namespace qurel {

namespace {

constexpr std::string_view kQueryableLog = "qurel::api::queryable";

bool queryable_accepts(const QueryableState& q, bool local, QueryTarget target, const KeyExpr& key) {
  const bool origin_ok = q.origin == Locality::Any || (q.origin == Locality::SessionLocal && local) ||
                         (q.origin == Locality::Remote && !local);
  return origin_ok && (target != QueryTarget::AllComplete || q.complete) && q.key_expr.intersects(key);
}

// Runs `send` on the routing face inside the session's span, or on a face that serves no
// session as it is, or on the session's own face for its own get.
template <class Message>
void send_along(const ReplyPrimitives& path, Message& msg, void (net::primitives::Primitives::*face_send)(Message&),
                bool (SessionFace::*session_send)(Message&)) {
  if (const auto* local = std::get_if<LocalReplyPath>(&path)) {
    SessionFace own(SessionAccess::inner(local->session));
    (own.*session_send)(msg);
    return;
  }
  const auto& routed = std::get<FaceReplyPath>(path);
  if (!routed.session) {
    ((*routed.face).*face_send)(msg);
    return;
  }
  std::optional<FaceGuard> guard;
  {
    auto state = SessionAccess::inner(*routed.session)->read();
    guard.emplace(routed.face, state->session_span);
  }
  ((**guard).*face_send)(msg);
}

message::Declare undeclare_queryable_message(std::uint32_t id) {
  return declare_message(message::UndeclareQueryable{
      .id = id, .ext_wire_expr = message::WireExpr(message::kRootExprId, {}, message::Mapping::Sender)});
}

}  // namespace

// ---- The shared record of a delivered get.

QueryInner::~QueryInner() {
  message::ResponseFinal msg{.rid = rid, .ext_qos = message::QoSType(qos), .ext_tstamp = std::nullopt};
  send_along(primitives, msg, &net::primitives::Primitives::send_response_final, &SessionFace::send_response_final);
}

void QueryInner::send_response(message::Response& msg) const {
  send_along(primitives, msg, &net::primitives::Primitives::send_response, &SessionFace::send_response);
}

// ---- Query and its replies.

const KeyExpr& Query::key_expr() const { return inner_->key_expr; }
const protocol::Parameters& Query::parameters() const { return inner_->parameters; }
Selector Query::selector() const { return Selector(inner_->key_expr, inner_->parameters); }
std::uint8_t Query::qos() const { return inner_->qos; }

ReplyBuilder Query::reply(QResult<KeyExpr> key_expr, QBytes payload) const {
  return ReplyBuilder(*this, std::move(key_expr), std::move(payload));
}

ReplyErrBuilder Query::reply_err(QBytes payload) const { return ReplyErrBuilder(*this, std::move(payload)); }

QResult<void> Query::_reply_sample(const QueryInner& inner, std::uint32_t eid, Sample sample) {
  if (!accepts_any_key(inner.parameters.as_str()) && !inner.key_expr.intersects(sample.key_expr)) {
    return std::unexpected(QERR(
        "Attempted to reply on `{}`, which does not intersect with query `{}`, despite query only allowing replies "
        "on matching key expressions",
        sample.key_expr, inner.key_expr));
  }
  message::WireExpr wire;
  if (const auto* local = std::get_if<LocalReplyPath>(&inner.primitives)) {
    const message::WireExpr own = sample.key_expr.to_wire(local->session);
    wire = message::WireExpr(own.scope(), std::string(own.suffix()), message::Mapping::Receiver);
  } else if (const auto& routed = std::get<FaceReplyPath>(inner.primitives); routed.session) {
    wire = sample.key_expr.to_wire(*routed.session).to_owned();
  } else {
    wire = message::WireExpr(message::kRootExprId, std::string(sample.key_expr.as_str()), message::Mapping::Sender);
  }
  message::PushBody body;
  if (sample.kind == SampleKind::Delete) {
    message::Del del;
    del.timestamp = std::move(sample.timestamp);
    del.ext_sinfo = std::move(sample.source_info);
    if (sample.attachment) del.ext_attachment = std::move(*sample.attachment).into_qbuf();
    body = std::move(del);
  } else {
    message::Put put;
    put.timestamp = std::move(sample.timestamp);
    put.encoding = sample.encoding.to_wire();
    put.ext_sinfo = std::move(sample.source_info);
    if (sample.attachment) put.ext_attachment = std::move(*sample.attachment).into_qbuf();
    put.payload = std::move(sample.payload).into_qbuf();
    body = std::move(put);
  }
  message::Reply reply;
  reply.consolidation = ConsolidationMode::Auto;
  reply.payload = std::move(body);
  message::Response msg{.rid = inner.rid,
                        .wire_expr = std::move(wire),
                        .payload = std::move(reply),
                        .ext_qos = message::QoSType(sample.qos),
                        .ext_tstamp = std::nullopt,
                        .ext_respid = protocol::EntityGlobalIdProto{inner.qid, eid}};
  inner.send_response(msg);
  return {};
}

QResult<void> ReplyBuilder::wait() && {
  if (!key_expr_) return std::unexpected(std::move(key_expr_.error()));
  Sample sample{.key_expr = key_expr_->into_owned(),
                .payload = std::move(payload_),
                .kind = SampleKind::Put,
                .encoding = std::move(encoding_),
                .timestamp = std::move(timestamp_),
                .qos = qos_,
                .source_info = std::move(source_info_),
                .attachment = std::move(attachment_)};
  return Query::_reply_sample(*query_.inner(), query_.eid(), std::move(sample));
}

QResult<void> ReplyErrBuilder::wait() && {
  const QueryInner& inner = *query_.inner();
  message::Err err;
  err.encoding = encoding_.to_wire();
  err.payload = std::move(payload_).into_qbuf();
  message::Response msg{.rid = inner.rid,
                        .wire_expr = message::WireExpr(message::kRootExprId, std::string(inner.key_expr.as_str()),
                                                       message::Mapping::Sender),
                        .payload = std::move(err),
                        .ext_qos = message::QoSType(inner.qos),
                        .ext_tstamp = std::nullopt,
                        .ext_respid = protocol::EntityGlobalIdProto{inner.qid, query_.eid()}};
  inner.send_response(msg);
  return {};
}

// ---- Declaration and the hand-off of gets.

QResult<std::shared_ptr<QueryableState>> declare_queryable_inner(const WeakSession& session, const KeyExpr& key_expr,
                                                                 bool complete, Locality origin,
                                                                 Callback<Query> callback,
                                                                 std::optional<SyncGroupNotifier> notifier) {
  QLOG(trace, kSessionLog, "declare_queryable({:?})", key_expr.as_str());
  SessionInner& inner = *SessionAccess::inner(session);
  std::shared_ptr<QueryableState> state;
  std::shared_ptr<QueryableState> replaced;
  std::optional<FaceGuard> face;
  {
    auto guard = inner.write();
    QResult<std::uint32_t> drawn = begin_entity_declaration(inner, *guard, face, callback, std::move(notifier));
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    const std::uint32_t id = *drawn;
    state = std::make_shared<QueryableState>(
        QueryableState{id, key_expr.into_owned().with_declaration(nullptr), complete, origin, std::move(callback)});
    auto [it, inserted] = guard->queryables.try_emplace(id, state);
    if (!inserted) replaced = std::exchange(it->second, state);
  }
  if (origin != Locality::SessionLocal) {
    message::Declare msg = declare_message(
        message::DeclareQueryable{.id = state->id,
                                  .wire_expr = key_expr.to_wire(session).to_owned(),
                                  .ext_info = message::QueryableInfoType{.complete = complete, .distance = 0}});
    (*face)->send_declare(msg);
  }
  update_matching_status(session, *inner.read(), key_expr.as_keyexpr(), MatchingStatusType::queryables(complete), true);
  return state;
}

QResult<void> close_queryable(const WeakSession& session, std::uint32_t id) {
  SessionInner& inner = *SessionAccess::inner(session);
  std::shared_ptr<QueryableState> removed;
  std::optional<FaceGuard> face;
  {
    auto guard = inner.write();
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return {};
    auto it = guard->queryables.find(id);
    if (it == guard->queryables.end()) return std::unexpected(QError::of(EntityNotFound{}, "Unable to find queryable"));
    removed = std::move(it->second);
    guard->queryables.erase(it);
    QLOG(trace, kSessionLog, "undeclare_queryable({})", *removed);
    face.emplace(std::move(*taken));
  }
  if (removed->origin != Locality::SessionLocal) {
    message::Declare msg = undeclare_queryable_message(removed->id);
    (*face)->send_declare(msg);
  }
  update_matching_status(session, *inner.read(), removed->key_expr.as_keyexpr(),
                         MatchingStatusType::queryables(removed->complete), false);
  return {};
}

void handle_query(const WeakSession& session, sync::RwLock<SessionState>::ReadGuard guard, bool local,
                  const KeyExpr& key_expr, std::string_view parameters, std::uint32_t rid, QueryTarget target,
                  std::uint8_t qos, std::optional<SourceInfo> source_info, std::optional<QueryValue> body,
                  std::optional<QBytes> attachment) {
  std::shared_ptr<net::primitives::Primitives> face = guard->primitives_;
  if (!face) return;
  boost::container::small_vector<std::pair<std::uint32_t, Callback<Query>>, 4> accepting;
  for (const auto& [id, q] : guard->queryables) {
    if (queryable_accepts(*q, local, target, key_expr)) accepting.emplace_back(id, q->callback);
  }
  { auto released = std::move(guard); }
  // Made in place: gcc 12 at -O3 takes the session of a moved temporary path for read uninitialised.
  ReplyPrimitives path = local ? ReplyPrimitives(std::in_place_type<LocalReplyPath>, session)
                               : ReplyPrimitives(std::in_place_type<FaceReplyPath>, std::move(face), session);
  auto inner = std::make_shared<QueryInner>(
      key_expr.into_owned().with_declaration(nullptr), protocol::Parameters::owned(std::string(parameters)),
      SessionAccess::inner(session)->runtime->qid(), std::move(path), std::move(source_info), rid, qos);
  for (std::size_t i = 0; i < accepting.size(); ++i) {
    const bool last = i + 1 == accepting.size();
    Query query(inner, accepting[i].first, last ? std::move(body) : body, last ? std::move(attachment) : attachment);
    // The callback copy goes right after its call, so a dropped queryable's channel can close.
    Callback<Query> callback = std::move(accepting[i].second);
    callback.call(std::move(query));
  }
}

bool SessionFace::send_request(message::Request& msg) {
  const std::shared_ptr<SessionInner> inner = session_.lock();
  if (!inner) return false;
  QLOG(trace, kSessionLog, "recv Request {} {}", msg.id, msg.wire_expr);
  auto guard = inner->read();
  QResult<KeyExpr> key = remote_key_to_expr(guard->remote_resources, guard->local_resources, msg.wire_expr);
  if (!key) {
    QLOG(error, kSessionLog, "Received Query for unknown key_expr: {}", key.error());
    // Routing waits for one final from every face it sent the request to: without it the
    // querier would wait for routing's timer although everyone else answered.
    std::shared_ptr<net::primitives::Primitives> face = guard->primitives_;
    { auto released = std::move(guard); }
    if (face) {
      message::ResponseFinal final{.rid = msg.id, .ext_qos = msg.ext_qos, .ext_tstamp = std::nullopt};
      face->send_response_final(final);
    }
    return false;
  }
  message::Query& query = msg.payload;
  std::optional<QueryValue> body;
  if (query.ext_body) {
    body = QueryValue{.payload = QBytes(std::move(query.ext_body->payload)),
                      .encoding = Encoding::from_wire(std::move(query.ext_body->encoding))};
  }
  std::optional<QBytes> attachment;
  if (query.ext_attachment) attachment = QBytes(std::move(*query.ext_attachment));
  handle_query(WeakSession(inner), std::move(guard), false, *key, query.parameters, msg.id, msg.ext_target,
               msg.ext_qos.as_u8(), std::move(query.ext_sinfo), std::move(body), std::move(attachment));
  return false;
}

// ---- The handle and its builder.

namespace {

constexpr EntityKind kQueryableKind = {
    close_queryable, [](const QError& error) { QLOG(error, kQueryableLog, "error={}", error); }};

}  // namespace

Queryable::Queryable(WeakSession session, std::uint32_t id, KeyExpr key_expr,
                     std::optional<FifoChannelHandler<Query>> handler, SyncGroup callback_sync_group)
    : EntityHandle(std::move(session), id, std::move(key_expr), std::move(callback_sync_group), kQueryableKind),
      handler_(std::move(handler)) {}

QResult<Queryable> QueryableBuilder::wait() && {
  SyncGroup group;
  auto [callback, handler] = split_handler<Query>(std::move(handler_));
  if (!key_expr_) return std::unexpected(std::move(key_expr_.error()));
  QResult<KeyExpr> key = session_.declare_nonwild_prefix(*key_expr_);
  if (!key) return std::unexpected(std::move(key.error()));
  QResult<std::shared_ptr<QueryableState>> state =
      declare_queryable_inner(session_.downgrade(), *key, complete_, origin_, std::move(callback), group.notifier());
  if (!state) return std::unexpected(std::move(state.error()));
  return Queryable(session_.downgrade(), (*state)->id, std::move(*key), std::move(handler), std::move(group));
}

QueryableBuilder Session::declare_queryable(QResult<KeyExpr> key_expr) const {
  return QueryableBuilder(*this, std::move(key_expr));
}

}  // namespace qurel
