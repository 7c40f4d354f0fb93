#include <qurel/api/matching.hpp>

#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/log/log.hpp>
#include <qurel/runtime/q_runtime.hpp>

#include <utility>

#include "matching_state.hpp"
#include "queryable_state.hpp"
#include "session_inner.hpp"
#include "subscriber_state.hpp"

namespace qurel {

namespace {

constexpr std::string_view kMatchingLog = "qurel::api::matching";
constexpr std::string_view kLockError = "Error trying to acquire MatchingListener lock: {}";

bool is_subscribers(MatchingStatusType t) { return t.kind == MatchingStatusType::Kind::Subscribers; }

// One recomputation for one listener: `value` is reported only when it differs from the last
// report and the listener's status now agrees with it.
asio::awaitable<void> recompute(std::shared_ptr<MatchingListenerState> listener, WeakSession session, bool value) {
  QResult<sync::Mutex<bool>::Guard> current = listener->current.try_lock_checked();
  if (!current) {
    QLOG(error, kSessionLog, kLockError, current.error());
    co_return;
  }
  // Already reported.
  if (**current == value) co_return;
  QResult<MatchingStatus> status =
      matching_status(session, listener->key_expr.as_keyexpr(), listener->destination, listener->match_type);
  // Out of date: another entity keeps the old answer.
  if (!status || status->matching != value) co_return;
  **current = value;
  listener->callback.call(*status);
}

}  // namespace

bool MatchingListenerState::is_matching(keyexpr key, MatchingStatusType kind) const {
  if (is_subscribers(kind)) return is_subscribers(match_type) && key_expr.intersects(key);
  if (is_subscribers(match_type)) return false;
  if (!match_type.complete) return key_expr.intersects(key);
  return kind.complete && key.includes(key_expr.as_keyexpr());
}

bool matching_status_local(const WeakSession& session, keyexpr key, MatchingStatusType match_type) {
  auto state = SessionAccess::inner(session)->read();
  if (is_subscribers(match_type)) {
    for (const auto& [id, sub] : state->subscribers) {
      if (sub->key_expr.intersects(key)) return true;
    }
    return false;
  }
  for (const auto& [id, queryable] : state->queryables) {
    const bool matches = match_type.complete ? queryable->complete && queryable->key_expr.includes(key)
                                             : queryable->key_expr.intersects(key);
    if (matches) return true;
  }
  return false;
}

QResult<MatchingStatus> matching_status(const WeakSession& session, keyexpr key, Locality destination,
                                        MatchingStatusType match_type) {
  const SessionInner& inner = *SessionAccess::inner(session);
  auto remote = [&](Locality d) { return inner.runtime->matching_status_remote(key, d, match_type, inner.face_id()); };
  switch (destination) {
    case Locality::SessionLocal:
      return MatchingStatus{matching_status_local(session, key, match_type)};
    case Locality::Remote:
      return remote(Locality::Remote);
    case Locality::Any:
      if (matching_status_local(session, key, match_type)) return MatchingStatus{true};
      return remote(Locality::Any);
  }
  return MatchingStatus{false};
}

void update_matching_status(const WeakSession& session, const SessionState& state, keyexpr key,
                            MatchingStatusType kind, bool value) {
  for (const auto& [id, listener] : state.matching_listeners) {
    if (!listener->is_matching(key, kind)) continue;
    // Abortable: a close ends the recomputations that have not started instead of waiting
    // for them.
    SessionAccess::inner(session)->task_controller.spawn_abortable_with_rt(runtime::QRuntime::Net,
                                                                           recompute(listener, session, value));
  }
}

QResult<std::shared_ptr<MatchingListenerState>> declare_matches_listener_inner(
    const WeakSession& session, const KeyExpr& key_expr, Locality destination, MatchingStatusType match_type,
    Callback<MatchingStatus> callback, std::optional<SyncGroupNotifier> notifier) {
  SessionInner& inner = *SessionAccess::inner(session);
  const std::uint32_t id = inner.runtime->next_id();
  QLOG(trace, kSessionLog, "declare_matches_listener({}: {:?}) => {}", match_type, key_expr.as_str(), id);
  std::shared_ptr<MatchingListenerState> state;
  {
    auto guard = inner.write();
    if (!guard->primitives_) return std::unexpected(QError::of(SessionClosedError{}));
    register_callback_drop_notifier(inner.callback_sync_group, std::move(notifier), callback);
    state = std::make_shared<MatchingListenerState>(key_expr.into_owned().with_declaration(nullptr),
                                                    std::move(callback), id, destination, match_type);
    guard->matching_listeners.insert_or_assign(id, state);
  }
  QResult<sync::Mutex<bool>::Guard> current = state->current.try_lock_checked();
  if (!current) {
    QLOG(error, kSessionLog, kLockError, current.error());
    return state;
  }
  QResult<MatchingStatus> status = matching_status(session, key_expr.as_keyexpr(), destination, match_type);
  // Nothing is reported before something matches.
  if (status && status->matching) {
    **current = true;
    state->callback.call(*status);
  }
  return state;
}

QResult<void> undeclare_matches_listener_inner(const WeakSession& session, std::uint32_t id) {
  std::shared_ptr<MatchingListenerState> removed;
  {
    auto guard = SessionAccess::inner(session)->write();
    if (!guard->primitives_) return {};
    auto it = guard->matching_listeners.find(id);
    if (it == guard->matching_listeners.end()) {
      return std::unexpected(QError::of(EntityNotFound{}, "Unable to find MatchingListener"));
    }
    removed = std::move(it->second);
    guard->matching_listeners.erase(it);
  }
  QLOG(trace, kSessionLog, "undeclare_matches_listener_inner({})", *removed);
  return {};
}

// ---- The handle and its builder.

MatchingListener::MatchingListener(WeakSession session, std::shared_ptr<MatchingListenerIds> publisher_listeners,
                                   std::uint32_t id, FifoChannelHandler<MatchingStatus> handler,
                                   SyncGroup callback_sync_group)
    : session_(std::move(session)), publisher_listeners_(std::move(publisher_listeners)), id_(id),
      handler_(std::move(handler)), callback_sync_group_(std::move(callback_sync_group)) {}

MatchingListener::MatchingListener(MatchingListener&& other) noexcept
    : session_(std::exchange(other.session_, std::nullopt)), publisher_listeners_(other.publisher_listeners_),
      id_(other.id_), undeclare_on_drop_(std::exchange(other.undeclare_on_drop_, false)), handler_(std::move(other.handler_)),
      callback_sync_group_(other.callback_sync_group_) {}

MatchingListener& MatchingListener::operator=(MatchingListener&& other) noexcept {
  if (this != &other) {
    MatchingListener old(std::move(*this));
    session_ = std::exchange(other.session_, std::nullopt);
    publisher_listeners_ = other.publisher_listeners_;
    id_ = other.id_;
    undeclare_on_drop_ = std::exchange(other.undeclare_on_drop_, false);
    handler_ = std::move(other.handler_);
    callback_sync_group_ = other.callback_sync_group_;
  }
  return *this;
}

MatchingListener::~MatchingListener() {
  if (!session_ || !std::exchange(undeclare_on_drop_, false)) return;
  std::size_t listed = 0;
  {
    std::lock_guard lock(publisher_listeners_->mutex);
    listed = publisher_listeners_->ids.erase(id_);
  }
  // Gone from the set: the publisher's undeclaration took it and undeclared it already.
  if (listed == 0) return;
  QResult<void> done = undeclare_matches_listener_inner(*session_, id_);
  if (!done) QLOG(error, kMatchingLog, "error={}", done.error());
}

MatchingListenerBuilder::MatchingListenerBuilder(std::optional<WeakSession> session, KeyExpr key_expr,
                                                 std::shared_ptr<MatchingListenerIds> publisher_listeners,
                                                 Locality destination, MatchingStatusType match_type,
                                                 std::optional<SyncGroupNotifier> publisher_notifier)
    : session_(std::move(session)), key_expr_(std::move(key_expr)), publisher_listeners_(std::move(publisher_listeners)),
      destination_(destination), match_type_(match_type), publisher_notifier_(std::move(publisher_notifier)) {}

QResult<MatchingListener> MatchingListenerBuilder::wait() && {
  // Held until the listener is declared or refused.
  std::optional<SyncGroupNotifier> publisher_notifier = std::move(publisher_notifier_);
  if (!session_) return std::unexpected(QERR("the publisher was moved from"));
  SyncGroup group;
  auto [callback, handler] = into_handler<MatchingStatus>(channel_);
  QResult<std::shared_ptr<MatchingListenerState>> state = declare_matches_listener_inner(
      *session_, key_expr_, destination_, match_type_, std::move(callback), group.notifier());
  if (!state) return std::unexpected(std::move(state.error()));
  const std::uint32_t id = (*state)->id;
  {
    std::lock_guard lock(publisher_listeners_->mutex);
    publisher_listeners_->ids.insert(id);
  }
  return MatchingListener(*session_, publisher_listeners_, id, std::move(handler), std::move(group));
}

}  // namespace qurel
