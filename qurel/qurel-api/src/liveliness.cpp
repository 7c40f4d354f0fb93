#include <qurel/api/liveliness.hpp>

#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>
#include <qurel/runtime/q_runtime.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "deadlines.hpp"
#include "entity_registration.hpp"
#include "liveliness_state.hpp"
#include "query_state.hpp"
#include "session_inner.hpp"
#include "subscriber_state.hpp"

namespace qurel {

namespace {

constexpr std::string_view kLivelinessLog = "qurel::api::liveliness";

// Keys and tokens only.
constexpr message::InterestOptions kLivelinessInterest{message::InterestOptions::kKeyExprs |
                                                       message::InterestOptions::kTokens};

message::Interest liveliness_interest(std::uint32_t id, message::InterestMode mode, message::WireExpr wire,
                                      message::QoSType qos) {
  return message::Interest{.id = id,
                           .mode = mode,
                           .options = kLivelinessInterest,
                           .wire_expr = std::move(wire),
                           .ext_qos = qos,
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = message::NodeIdType{0}};
}

asio::awaitable<void> replay_tokens(Callback<Sample> callback, std::vector<KeyExpr> tokens) {
  for (KeyExpr& key : tokens) callback.call(Sample{.key_expr = std::move(key)});
  co_return;
}

}  // namespace

// ---- Tokens.

QResult<std::uint32_t> declare_liveliness_inner(const WeakSession& session, const KeyExpr& key_expr) {
  QLOG(trace, kSessionLog, "declare_liveliness({:?})", key_expr.as_str());
  SessionInner& inner = *SessionAccess::inner(session);
  const std::uint32_t id = inner.runtime->next_id();
  std::optional<FaceGuard> face;
  {
    auto guard = inner.read();
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return std::unexpected(std::move(taken.error()));
    face.emplace(std::move(*taken));
  }
  message::Declare msg =
      declare_message(message::DeclareToken{.id = id, .wire_expr = key_expr.to_wire(session).to_owned()});
  (*face)->send_declare(msg);
  return id;
}

QResult<void> undeclare_liveliness(const WeakSession& session, std::uint32_t id) {
  std::optional<FaceGuard> face;
  {
    auto guard = SessionAccess::inner(session)->read();
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return {};
    face.emplace(std::move(*taken));
  }
  QLOG(trace, kSessionLog, "undeclare_liveliness({})", id);
  message::Declare msg = declare_message(message::UndeclareToken{
      .id = id, .ext_wire_expr = message::WireExpr(message::kRootExprId, {}, message::Mapping::Receiver)});
  (*face)->send_declare(msg);
  return {};
}

LivelinessToken& LivelinessToken::operator=(LivelinessToken&& other) noexcept {
  if (this != &other) {
    LivelinessToken old(std::move(*this));
    session_ = std::exchange(other.session_, std::nullopt);
    id_ = other.id_;
  }
  return *this;
}

LivelinessToken::~LivelinessToken() {
  if (!session_) return;
  QResult<void> done = undeclare_liveliness(*std::exchange(session_, std::nullopt), id_);
  if (!done) QLOG(error, kLivelinessLog, "error={}", done.error());
}

QResult<void> LivelinessToken::undeclare() && {
  if (!session_) return {};
  return undeclare_liveliness(*std::exchange(session_, std::nullopt), id_);
}

QResult<LivelinessToken> LivelinessTokenBuilder::wait() && {
  if (!key_expr_) return std::unexpected(std::move(key_expr_.error()));
  QResult<std::uint32_t> id = declare_liveliness_inner(session_.downgrade(), key_expr_->into_owned());
  if (!id) return std::unexpected(std::move(id.error()));
  return LivelinessToken(session_.downgrade(), *id);
}

// ---- Subscribers.

QResult<std::shared_ptr<SubscriberState>> declare_liveliness_subscriber_inner(
    const WeakSession& session, const KeyExpr& key_expr, Locality origin, bool history, Callback<Sample> callback,
    std::optional<SyncGroupNotifier> notifier) {
  SessionInner& inner = *SessionAccess::inner(session);
  std::shared_ptr<SubscriberState> state;
  std::shared_ptr<SubscriberState> replaced;
  std::vector<KeyExpr> snapshot;
  std::optional<FaceGuard> face;
  {
    auto guard = inner.write();
    QResult<std::uint32_t> drawn = begin_entity_declaration(inner, *guard, face, callback, std::move(notifier));
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    const std::uint32_t id = *drawn;
    QLOG(trace, kSessionLog, "declare_liveliness_subscriber({:?})", key_expr.as_str());
    state = std::make_shared<SubscriberState>(SubscriberState{
        id, id, key_expr.into_owned().with_declaration(nullptr), origin, std::move(callback), history});
    auto [it, inserted] = guard->liveliness_subscribers.try_emplace(id, state);
    if (!inserted) replaced = std::exchange(it->second, state);
    attach_to_resources(*guard, state, SubscriberKind::LivelinessSubscriber);
    if (history) {
      for (const auto& [token_id, token] : guard->remote_tokens) {
        if (token.intersects(key_expr)) snapshot.push_back(token);
      }
    }
  }
  if (!snapshot.empty()) {
    inner.task_controller.spawn_abortable_with_rt(runtime::QRuntime::Net,
                                                  replay_tokens(state->callback, std::move(snapshot)));
  }
  message::Interest msg =
      liveliness_interest(state->id, history ? message::InterestMode::CurrentFuture : message::InterestMode::Future,
                          key_expr.to_wire(session).to_owned(), message::QoSType::declare());
  (*face)->send_interest(msg);
  return state;
}

QResult<Subscriber> LivelinessSubscriberBuilder::wait() && {
  if (!key_expr_) return std::unexpected(std::move(key_expr_.error()));
  if (!callback_) return std::unexpected(QERR("a liveliness subscriber needs a callback"));
  SyncGroup group;
  QResult<std::shared_ptr<SubscriberState>> state = declare_liveliness_subscriber_inner(
      session_.downgrade(), *key_expr_, Locality::Any, history_, std::move(*callback_), group.notifier());
  if (!state) return std::unexpected(std::move(state.error()));
  return Subscriber(session_.downgrade(), (*state)->id, (*state)->key_expr, SubscriberKind::LivelinessSubscriber,
                    std::nullopt, std::move(group));
}

// ---- Gets.

QResult<void> liveliness_query(const WeakSession& session, const KeyExpr& key_expr, std::chrono::milliseconds timeout,
                               Callback<Reply> callback, const std::optional<CancellationToken>& token) {
  QLOG(trace, kSessionLog, "liveliness.get({}, {})", key_expr, timeout);
  SessionInner& inner = *SessionAccess::inner(session);
  std::uint32_t id = 0;
  std::shared_ptr<LivelinessQueryState> replaced;
  std::optional<FaceGuard> face;
  {
    auto guard = inner.write();
    id = inner.runtime->next_id();
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return std::unexpected(std::move(taken.error()));
    face.emplace(std::move(*taken));
    QResult<void> bound =
        bind_reply_callback(inner, callback, token, std::nullopt,
                            [weak = std::weak_ptr<SessionInner>(SessionAccess::inner(session)), id]() {
                              if (auto alive = weak.lock()) (void)cancel_liveliness_query(*alive, id);
                              return QResult<void>{};
                            });
    if (!bound) return bound;
    const auto deadline = SessionDeadlines::deadline_after(timeout);
    SessionDeadlines::add(SessionAccess::inner(session), *guard,
                          {deadline, SessionDeadlines::Kind::LivelinessQuery, id});
    QLOG(trace, kSessionLog, "Register liveliness query {}", id);
    auto state = std::make_shared<LivelinessQueryState>(LivelinessQueryState{std::move(callback), deadline});
    auto [it, inserted] = guard->liveliness_queries.try_emplace(id, state);
    if (!inserted) replaced = std::exchange(it->second, std::move(state));
  }
  message::Interest msg = liveliness_interest(id, message::InterestMode::Current, key_expr.to_wire(session).to_owned(),
                                              message::QoSType::default_qos());
  (*face)->send_interest(msg);
  return {};
}

QResult<void> cancel_liveliness_query(SessionInner& inner, std::uint32_t id) {
  QLOG(debug, kSessionLog, "Cancelling liveliness query: {}", id);
  std::shared_ptr<LivelinessQueryState> removed;
  {
    auto guard = inner.write();
    auto it = guard->liveliness_queries.find(id);
    if (it == guard->liveliness_queries.end()) {
      return std::unexpected(QError::of(EntityNotFound{}, fmt::format("Unable to find liveliness query {}", id)));
    }
    removed = std::move(it->second);
    guard->liveliness_queries.erase(it);
  }
  return {};
}

void liveliness_query_timeout(const std::shared_ptr<SessionInner>& inner, std::uint32_t id,
                              SessionDeadlines::Clock::time_point at) {
  std::shared_ptr<LivelinessQueryState> state;
  {
    auto guard = inner->write();
    auto it = guard->liveliness_queries.find(id);
    if (it == guard->liveliness_queries.end() || it->second->deadline != at) return;
    state = std::move(it->second);
    guard->liveliness_queries.erase(it);
  }
  QLOG(debug, kSessionLog, "Timeout on liveliness query {}! Send error and close.", id);
  state->callback.call(timeout_reply());
}

QResult<FifoChannelHandler<Reply>> LivelinessGetBuilder::wait() && {
  auto [callback, handler] = detail::reply_fifo(channel_);
  if (!key_expr_) return std::unexpected(std::move(key_expr_.error()));
  QResult<void> done =
      liveliness_query(session_.downgrade(), *key_expr_, timeout_, std::move(callback), cancellation_token_);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(handler);
}

Liveliness Session::liveliness() const { return Liveliness(*this); }

}  // namespace qurel
