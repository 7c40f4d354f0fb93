#include <qurel/api/query.hpp>

#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/request.hpp>
#include <qurel/message/response.hpp>
#include <qurel/message/response_final.hpp>
#include <qurel/protocol/parameters.hpp>

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "deadlines.hpp"
#include "query_state.hpp"
#include "queryable_state.hpp"
#include "session_inner.hpp"

namespace qurel {

namespace {

// Whether a new reply's timestamp orders before the held one's: an absent one before any
// present one; present ones by time, then by clock id.
bool reply_orders_before(const std::optional<protocol::Timestamp>& fresh,
                         const std::optional<protocol::Timestamp>& held) {
  if (!fresh) return held.has_value();
  return held && *fresh < *held;
}

const std::optional<protocol::Timestamp>& reply_timestamp(const Reply& reply) {
  static const std::optional<protocol::Timestamp> none;
  const Sample* sample = reply.ok();
  return sample ? sample->timestamp : none;
}

// Delivers the held replies of a Latest get that left the table, in key order.
void deliver_held_replies(QueryState& state) {
  if (state.reception_mode != ConsolidationMode::Latest || !state.replies) return;
  for (auto& [key, reply] : *state.replies) state.callback.call(std::move(reply));
  state.replies->clear();
}

// Ends a get whose deadline passed: its held replies, then the error "Timeout".
void end_timed_out(QueryState& state, std::uint32_t id) {
  QLOG(debug, kSessionLog, "Timeout on query {}! Send error and close.", id);
  deliver_held_replies(state);
  state.callback.call(timeout_reply());
}

// The pending get `it`, taken out of `queries`, when its deadline passed. The deadline decides,
// not when the timer task gets to run: on a busy pool it may run late, and a reply that came
// after the deadline (routing's own "Timeout" for a silent destination among them) must not be
// delivered ahead of the session's timeout, nor next to it.
template <class Queries>
std::shared_ptr<QueryState> take_if_expired(Queries& queries, typename Queries::iterator it) {
  if (SessionDeadlines::Clock::now() < it->second->deadline) return nullptr;
  std::shared_ptr<QueryState> state = std::move(it->second);
  queries.erase(it);
  return state;
}


// The release of a get's callback bound to a cancellation token: what the callback's last copy
// gives back, in this order.
struct QueryCancellationRelease {
  std::optional<SyncGroupNotifier> session_notifier;
  CancellationToken token;
  std::optional<SyncGroupNotifier> token_notifier;
  std::size_t handler_id;
  std::optional<SyncGroupNotifier> caller_notifier;

  void operator()() {
    session_notifier.reset();
    token.remove_on_cancel_handler(handler_id);
    token_notifier.reset();
    caller_notifier.reset();
  }
};

}  // namespace

namespace detail {
std::pair<Callback<Reply>, FifoChannelHandler<Reply>> reply_fifo(FifoChannel channel) {
  return into_handler<Reply>(channel);
}
}  // namespace detail

Reply timeout_reply() {
  return Reply{.result = ReplyError{.payload = QBytes("Timeout"), .encoding = Encoding(1)}, .replier_id = std::nullopt};
}

ConsolidationMode resolve_consolidation(ConsolidationMode mode, std::string_view parameters) {
  if (mode != ConsolidationMode::Auto) return mode;
  return protocol::parameters::get(parameters, "_time") ? ConsolidationMode::None : ConsolidationMode::Latest;
}

bool accepts_any_key(std::string_view parameters) {
  return protocol::parameters::get(parameters, "_anyke").has_value();
}

SessionGetBuilder<FifoChannel> Session::get(std::string_view selector) const {
  return SessionGetBuilder<FifoChannel>(*this, Selector::try_from(selector), queries_default_timeout(), FifoChannel{});
}

std::chrono::milliseconds Session::queries_default_timeout() const {
  const std::uint64_t ms = inner_->runtime->get_config()->queries_default_timeout_ms();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kMax)));
}

QResult<void> Session::query(QueryArgs args) const {
  QLOG(trace, kSessionLog, "get({}, {}, {})", Selector(args.key_expr, args.parameters), args.target,
       QueryConsolidation{args.consolidation});
  const WeakSession session = downgrade();
  SessionInner& inner = *inner_;
  const ConsolidationMode mode = resolve_consolidation(args.consolidation, args.parameters.as_str());
  const std::size_t nb_final = args.destination == Locality::Any ? 2 : 1;
  std::uint32_t qid = 0;
  // Kept past the lock: the face call runs inside the session's span.
  std::optional<FaceGuard> face;
  // Declared before the guard: what they release runs with the lock released.
  std::shared_ptr<QueryState> replaced;
  {
    auto guard = inner.write();
    qid = inner.query_id_counter.fetch_add(1, std::memory_order_relaxed);
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return std::unexpected(std::move(taken.error()));
    face.emplace(std::move(*taken));
    QResult<void> bound =
        bind_reply_callback(inner, args.callback, args.cancellation_token, std::move(args.notifier),
                            [weak = std::weak_ptr<SessionInner>(inner_), qid]() {
                              if (auto alive = weak.lock()) (void)qurel::cancel_query(*alive, qid);
                              return QResult<void>{};
                            });
    if (!bound) return bound;
    const auto deadline = SessionDeadlines::deadline_after(args.timeout);
    SessionDeadlines::add(inner_, *guard, {deadline, SessionDeadlines::Kind::Query, qid});
    QLOG(trace, kSessionLog, "Register query {} (nb_final = {})", qid, nb_final);
    auto state = std::make_shared<QueryState>(QueryState{
        .nb_final = nb_final,
        .key_expr = args.key_expr.into_owned().with_declaration(nullptr),
        .parameters = std::string(args.parameters.as_str()),
        .reception_mode = mode,
        .replies = mode == ConsolidationMode::None ? std::nullopt
                                                   : std::make_optional<std::map<std::string, Reply, std::less<>>>(),
        .callback = std::move(args.callback),
        .deadline = deadline});
    auto [it, inserted] = guard->queries.try_emplace(qid, state);
    if (!inserted) replaced = std::exchange(it->second, std::move(state));
  }
  if (args.destination != Locality::SessionLocal) {
    message::Query body{.consolidation = mode,
                        .parameters = std::string(args.parameters.as_str()),
                        .ext_sinfo = args.source_info,
                        .ext_body = std::nullopt,
                        .ext_attachment = std::nullopt,
                        .ext_unknown = {}};
    // A get that also goes to local queryables shares the payload's slices with them.
    const bool keep = args.destination == Locality::Any;
    if (args.value) {
      body.ext_body = message::QueryBodyType{
          .encoding = args.value->encoding.to_wire(),
          .ext_shm = false,
          .payload = keep ? args.value->payload.qbuf() : std::move(args.value->payload).into_qbuf()};
    }
    if (args.attachment) body.ext_attachment = keep ? args.attachment->qbuf() : std::move(*args.attachment).into_qbuf();
    message::Request request{.id = qid,
                             .wire_expr = args.key_expr.to_wire(session).to_owned(),
                             .ext_qos = message::QoSType(args.qos),
                             .ext_tstamp = std::nullopt,
                             .ext_nodeid = message::NodeIdType{0},
                             .ext_target = args.target,
                             .ext_budget = std::nullopt,
                             .ext_timeout = args.timeout,
                             .payload = std::move(body)};
    (*face)->send_request(request);
  }
  face.reset();
  if (args.destination != Locality::Remote) {
    handle_query(session, inner.read(), true, args.key_expr, args.parameters.as_str(), qid, args.target, args.qos,
                 std::move(args.source_info), std::move(args.value), std::move(args.attachment));
  }
  return {};
}

QResult<void> register_query_cancellation(SessionInner& inner, Callback<Reply>& callback, const CancellationToken& token,
                                          std::optional<SyncGroupNotifier> caller_notifier,
                                          CancellationToken::OnCancelHandler on_cancel) {
  std::optional<SyncGroupNotifier> token_notifier = token.notifier();
  if (!token_notifier) return std::unexpected(QError::of(QueryCancelled{}));
  auto registration = token.add_on_cancel_handler_inner(std::move(on_cancel));
  if (!std::holds_alternative<std::size_t>(registration)) return std::unexpected(QError::of(QueryCancelled{}));
  callback.set_drop_notifier(std::make_shared<Dropper>(
      QueryCancellationRelease{inner.callback_sync_group.notifier(), token, std::move(token_notifier),
                               std::get<std::size_t>(registration), std::move(caller_notifier)}));
  return {};
}

QResult<void> bind_reply_callback(SessionInner& inner, Callback<Reply>& callback,
                                  const std::optional<CancellationToken>& token,
                                  std::optional<SyncGroupNotifier> caller_notifier,
                                  CancellationToken::OnCancelHandler on_cancel) {
  if (!token) {
    register_callback_drop_notifier(inner.callback_sync_group, std::move(caller_notifier), callback);
    return {};
  }
  return register_query_cancellation(inner, callback, *token, std::move(caller_notifier), std::move(on_cancel));
}

QResult<void> Session::cancel_query(std::uint32_t id) const { return qurel::cancel_query(*inner_, id); }

QResult<void> cancel_query(SessionInner& inner, std::uint32_t id) {
  QLOG(debug, kSessionLog, "Cancelling query: {}", id);
  std::shared_ptr<QueryState> removed;
  {
    auto guard = inner.write();
    auto it = guard->queries.find(id);
    if (it == guard->queries.end()) {
      return std::unexpected(QError::of(EntityNotFound{}, fmt::format("Unable to find query {}", id)));
    }
    removed = std::move(it->second);
    guard->queries.erase(it);
  }
  return {};
}

void query_timeout(const std::shared_ptr<SessionInner>& inner, std::uint32_t id,
                   SessionDeadlines::Clock::time_point at) {
  std::shared_ptr<QueryState> state;
  {
    auto guard = inner->write();
    auto it = guard->queries.find(id);
    if (it == guard->queries.end() || it->second->deadline != at) return;
    state = std::move(it->second);
    guard->queries.erase(it);
  }
  end_timed_out(*state, id);
}

bool SessionFace::send_response(message::Response& msg) {
  const std::shared_ptr<SessionInner> inner = session_.lock();
  if (!inner) return false;
  QLOG(trace, kSessionLog, "recv Response {} {}", msg.rid, msg.wire_expr);
  std::optional<Callback<Reply>> callback;
  std::optional<Reply> delivery;
  // Declared before the guard: what it releases runs with the lock released.
  std::shared_ptr<QueryState> expired;
  {
    auto guard = inner->write();
    if (!guard->primitives_) return false;
    auto it = guard->queries.find(msg.rid);
    if (it == guard->queries.end()) {
      QLOG(warn, kSessionLog, "Received ReplyData for unknown Query: {}", msg.rid);
      return false;
    }
    expired = take_if_expired(guard->queries, it);
    if (expired) {
      // Ended below, with the lock released.
    } else if (auto* err = std::get_if<message::Err>(&msg.payload)) {
      callback = it->second->callback;
      delivery = Reply{.result = ReplyError{.payload = QBytes(std::exchange(err->payload, buffers::QBuf())),
                                            .encoding = Encoding::from_wire(std::exchange(err->encoding, {}))},
                       .replier_id = std::exchange(msg.ext_respid, std::nullopt)};
    } else {
      QResult<KeyExpr> key = remote_key_to_expr(guard->remote_resources, guard->local_resources, msg.wire_expr);
      if (!key) {
        QLOG(error, kSessionLog, "Received ReplyData for unknown key_expr: {}", key.error());
        return false;
      }
      QueryState& query = *it->second;
      if (!accepts_any_key(query.parameters) && !query.key_expr.intersects(*key)) {
        QLOG(warn, kSessionLog, "Received Reply for `{}` from `{}`, which didn't match query `{}?{}`: dropping Reply.",
             *key, msg.ext_respid ? fmt::format("Some({})", *msg.ext_respid) : std::string("None"), query.key_expr,
             query.parameters);
        return false;
      }
      SampleMessage sample{std::move(*key), std::get<message::Reply>(msg.payload).payload, msg.ext_qos.as_u8(),
                           protocol::Reliability::Reliable};
      Reply reply{.result = Sample::from_message(sample), .replier_id = std::exchange(msg.ext_respid, std::nullopt)};
      if (query.reception_mode == ConsolidationMode::None || !query.replies) {
        delivery = std::move(reply);
      } else {
        auto& held = *query.replies;
        std::string key_text(reply.ok()->key_expr.as_str());
        auto found = held.find(key_text);
        if (found != held.end() && reply_orders_before(reply_timestamp(reply), reply_timestamp(found->second))) {
          return false;
        }
        if (query.reception_mode == ConsolidationMode::Monotonic) {
          held.insert_or_assign(std::move(key_text), reply);
          delivery = std::move(reply);
        } else {
          held.insert_or_assign(std::move(key_text), std::move(reply));
        }
      }
      if (delivery) callback = query.callback;
    }
  }
  if (expired) {
    end_timed_out(*expired, msg.rid);
  } else if (callback) {
    callback->call(std::move(*delivery));
  }
  return false;
}

bool SessionFace::send_response_final(message::ResponseFinal& msg) {
  const std::shared_ptr<SessionInner> inner = session_.lock();
  if (!inner) return false;
  QLOG(trace, kSessionLog, "recv ResponseFinal {}", msg.rid);
  std::shared_ptr<QueryState> done;
  std::shared_ptr<QueryState> expired;
  {
    auto guard = inner->write();
    if (!guard->primitives_) return false;
    auto it = guard->queries.find(msg.rid);
    if (it == guard->queries.end()) {
      QLOG(warn, kSessionLog, "Received ResponseFinal for unknown Request: {}", msg.rid);
      return false;
    }
    expired = take_if_expired(guard->queries, it);
    if (!expired) {
      if (--it->second->nb_final > 0) return false;
      done = std::move(it->second);
      guard->queries.erase(it);
    }
  }
  if (expired) {
    end_timed_out(*expired, msg.rid);
    return false;
  }
  deliver_held_replies(*done);
  QLOG(trace, kSessionLog, "Close query {}", msg.rid);
  return false;
}

}  // namespace qurel
