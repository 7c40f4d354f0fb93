#include <qurel/api/subscriber.hpp>

#include <qurel/api/handlers/into_handler.hpp>
#include <qurel/log/log.hpp>
#include <qurel/message/declare.hpp>
#include <qurel/message/interest.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "matching_state.hpp"
#include "session_inner.hpp"
#include "subscriber_state.hpp"

namespace qurel {

namespace {

constexpr std::string_view kSubscriberLog = "qurel::api::subscriber";

bool origin_accepts(Locality origin, bool local) {
  switch (origin) {
    case Locality::Any:
      return true;
    case Locality::SessionLocal:
      return local;
    case Locality::Remote:
      return !local;
  }
  return false;
}

const U32Map<std::shared_ptr<SubscriberState>>& table_of(const SessionState& state, SubscriberKind kind) {
  return kind == SubscriberKind::Subscriber ? state.subscribers : state.liveliness_subscribers;
}

std::vector<std::shared_ptr<SubscriberState>>& list_of(session::Node& node, SubscriberKind kind) {
  return kind == SubscriberKind::Subscriber ? node.subscribers : node.liveliness_subscribers;
}

const std::vector<std::shared_ptr<SubscriberState>>& list_of(const session::Node& node, SubscriberKind kind) {
  return kind == SubscriberKind::Subscriber ? node.subscribers : node.liveliness_subscribers;
}

// Applies `f` to every full-key resource of both expression-id tables.
template <class F>
void for_each_node(SessionState& state, F&& f) {
  for (auto [id, entry] : state.local_resources) {
    if (auto* node = std::get_if<session::Node>(&entry.resource)) f(*node);
  }
  for (auto [id, resource] : state.remote_resources) {
    if (auto* node = std::get_if<session::Node>(&resource)) f(*node);
  }
}

}  // namespace

SubscriberCallbacks subscriber_callbacks(const SessionState& state, const message::WireExpr& wire, bool local,
                                         SubscriberKind kind, bool history_only) {
  SubscriberCallbacks out;
  auto qualifies = [&](const SubscriberState& sub) {
    return origin_accepts(sub.origin, local) && (!history_only || sub.history);
  };
  if (!wire.has_suffix()) {
    const session::Resource* resource = nullptr;
    if (local) {
      const LocalResource* entry = state.local_resources.get(wire.scope());
      resource = entry ? &entry->resource : nullptr;
    } else {
      resource = get_remote_res(state.remote_resources, state.local_resources, wire.scope(), wire.mapping());
    }
    if (resource == nullptr) {
      QLOG(error, kSessionLog, "Received Data for unknown expr_id: {}", wire.scope());
      return out;
    }
    const auto* node = std::get_if<session::Node>(resource);
    if (node == nullptr) {
      QLOG(error, kSessionLog, "Received Data for `{}`, which isn't a key expression", session::resource_text(*resource));
      return out;
    }
    // Resolved once, when the resource was made: no key-expression test here.
    for (const auto& sub : list_of(*node, kind)) {
      if (qualifies(*sub)) out.emplace_back(sub->callback, KeyExpr(node->key_expr));
    }
    return out;
  }
  QResult<KeyExpr> key = kind == SubscriberKind::Subscriber
                             ? wireexpr_to_keyexpr(state.remote_resources, state.local_resources, wire, local)
                             : remote_key_to_expr(state.remote_resources, state.local_resources, wire);
  if (!key) {
    QLOG(error, kSessionLog, "Received Data for unknown key_expr: {}", key.error());
    return out;
  }
  std::optional<KeyExpr> owned;
  for (const auto& [id, sub] : table_of(state, kind)) {
    if (!qualifies(*sub) || !sub->key_expr.intersects(*key)) continue;
    if (!owned) owned = key->into_owned();
    out.emplace_back(sub->callback, *owned);
  }
  return out;
}

void deliver_samples(SubscriberCallbacks callbacks, message::PushBody& body, std::uint8_t qos,
                     protocol::Reliability reliability) {
  if (callbacks.empty()) return;
  for (std::size_t i = 0; i + 1 < callbacks.size(); ++i) {
    message::PushBody copy = body;
    SampleMessage msg{std::move(callbacks[i].second), copy, qos, reliability};
    callbacks[i].first.call_with_message(msg);
  }
  SampleMessage last{std::move(callbacks.back().second), body, qos, reliability};
  callbacks.back().first.call_with_message(last);
}

QResult<std::shared_ptr<SubscriberState>> declare_subscriber_inner(const WeakSession& session, const KeyExpr& key_expr,
                                                                   Locality origin, Callback<Sample> callback,
                                                                   std::optional<SyncGroupNotifier> notifier) {
  QLOG(trace, kSessionLog, "declare_subscriber({:?})", key_expr.as_str());
  SessionInner& inner = *SessionAccess::inner(session);
  std::shared_ptr<SubscriberState> state;
  std::shared_ptr<net::primitives::Primitives> face;
  std::optional<OwnedKeyExpr> declared_aggregate;
  std::string qid;
  {
    auto guard = inner.write();
    {
      QResult<FaceGuard> taken = guard->primitives();
      if (!taken) return std::unexpected(std::move(taken.error()));
      face = taken->face();
    }
    qid = guard->session_span_qid;
    register_callback_drop_notifier(inner.callback_sync_group, std::move(notifier), callback);
    const std::uint32_t id = inner.runtime->next_id();
    state = std::make_shared<SubscriberState>(
        SubscriberState{id, id, key_expr.into_owned().with_declaration(nullptr), origin, std::move(callback), false});
    bool declare = false;
    if (origin != Locality::SessionLocal) {
      auto remote_covering = [&](auto&& covers) -> std::optional<std::uint32_t> {
        for (const auto& [other_id, other] : guard->subscribers) {
          if (other->origin != Locality::SessionLocal && covers(*other)) return other->remote_id;
        }
        return std::nullopt;
      };
      const auto aggregate = std::find_if(guard->aggregated_subscribers.begin(), guard->aggregated_subscribers.end(),
                                          [&](const OwnedKeyExpr& agg) { return agg.includes(key_expr.as_keyexpr()); });
      std::optional<std::uint32_t> shared;
      if (aggregate != guard->aggregated_subscribers.end()) {
        shared = remote_covering([&](const SubscriberState& s) { return aggregate->includes(s.key_expr.as_keyexpr()); });
        if (!shared) declared_aggregate = *aggregate;
      } else {
        shared = remote_covering([&](const SubscriberState& s) { return s.key_expr.as_str() == key_expr.as_str(); });
      }
      if (shared) {
        state->remote_id = *shared;
      } else {
        declare = true;
      }
    }
    guard->subscribers.insert_or_assign(id, state);
    for_each_node(*guard, [&](session::Node& node) {
      if (node.key_expr.intersects(key_expr.as_keyexpr())) node.subscribers.push_back(state);
    });
    if (!declare) {
      // A subscriber sharing another's declaration changes no status.
      if (origin == Locality::SessionLocal) {
        update_matching_status(session, *guard, key_expr.as_keyexpr(), MatchingStatusType::subscribers(), true);
      }
      return state;
    }
  }
  FaceGuard guard(face, qid);
  message::WireExpr wire = declared_aggregate
                               ? message::WireExpr(message::kRootExprId, std::string(declared_aggregate->as_str()),
                                                   message::Mapping::Sender)
                               : key_expr.to_wire(session).to_owned();
  message::Declare msg = declare_message(message::DeclareSubscriber{.id = state->id, .wire_expr = std::move(wire)});
  guard->send_declare(msg);
  update_matching_status(session, *inner.read(),
                         declared_aggregate ? declared_aggregate->as_keyexpr() : key_expr.as_keyexpr(),
                         MatchingStatusType::subscribers(), true);
  return state;
}

QResult<void> undeclare_subscriber_inner(const WeakSession& session, std::uint32_t id, SubscriberKind kind) {
  SessionInner& inner = *SessionAccess::inner(session);
  std::shared_ptr<SubscriberState> removed;
  std::shared_ptr<net::primitives::Primitives> face;
  std::string qid;
  bool local_only = false;
  {
    auto guard = inner.write();
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return {};
    face = taken->face();
    qid = guard->session_span_qid;
    auto& table = kind == SubscriberKind::Subscriber ? guard->subscribers : guard->liveliness_subscribers;
    auto it = table.find(id);
    if (it == table.end()) return std::unexpected(QError::of(EntityNotFound{}, "Unable to find subscriber"));
    removed = std::move(it->second);
    table.erase(it);
    QLOG(trace, kSessionLog, "undeclare_subscriber({})", *removed);
    for_each_node(*guard, [&](session::Node& node) {
      auto& list = list_of(node, kind);
      list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& s) { return s->id == id; }), list.end());
    });
    if (kind == SubscriberKind::Subscriber) {
      local_only = removed->origin == Locality::SessionLocal;
      for (const auto& [other_id, other] : guard->subscribers) {
        // The shared declaration stays, and so does the status.
        if (!local_only && other->origin != Locality::SessionLocal && other->remote_id == removed->remote_id) return {};
      }
    }
  }
  auto update = [&] {
    update_matching_status(session, *inner.read(), removed->key_expr.as_keyexpr(), MatchingStatusType::subscribers(),
                           false);
  };
  if (local_only) {
    update();
    return {};
  }
  FaceGuard guard(face, qid);
  if (kind == SubscriberKind::Subscriber) {
    message::Declare msg = declare_message(message::UndeclareSubscriber{
        .id = removed->remote_id, .ext_wire_expr = message::WireExpr(message::kRootExprId, {}, message::Mapping::Sender)});
    guard->send_declare(msg);
    update();
  } else {
    message::Interest msg{.id = removed->id,
                          .mode = message::InterestMode::Final,
                          .options = message::InterestOptions::tokens(),
                          .wire_expr = std::nullopt,
                          .ext_qos = message::QoSType::default_qos(),
                          .ext_tstamp = std::nullopt,
                          .ext_nodeid = message::NodeIdType{0}};
    guard->send_interest(msg);
  }
  return {};
}

void attach_to_resources(SessionState& state, const std::shared_ptr<SubscriberState>& sub, SubscriberKind kind) {
  for_each_node(state, [&](session::Node& node) {
    if (node.key_expr.intersects(sub->key_expr)) list_of(node, kind).push_back(sub);
  });
}

void fill_subscriber_lists(const SessionState& state, session::Node& node) {
  for (const auto& [id, sub] : state.subscribers) {
    if (sub->key_expr.intersects(node.key_expr)) node.subscribers.push_back(sub);
  }
  for (const auto& [id, sub] : state.liveliness_subscribers) {
    if (sub->key_expr.intersects(node.key_expr)) node.liveliness_subscribers.push_back(sub);
  }
}

void execute_subscriber_callbacks(const WeakSession& session, const message::WireExpr& wire, message::PushBody body,
                                  bool history_only) {
  SubscriberCallbacks callbacks;
  {
    auto guard = SessionAccess::inner(session)->read();
    if (!guard->primitives_) return;
    callbacks = subscriber_callbacks(*guard, wire, false, SubscriberKind::LivelinessSubscriber, history_only);
  }
  deliver_samples(std::move(callbacks), body, message::QoSType::default_qos().as_u8(), protocol::Reliability::Reliable);
}

bool SessionFace::send_push(message::Push& msg, protocol::Reliability reliability) {
  const std::shared_ptr<SessionInner> inner = session_.lock();
  if (!inner) return false;
  QLOG(trace, kSessionLog, "recv Push {}", msg.wire_expr);
  SubscriberCallbacks callbacks;
  {
    auto guard = inner->read();
    callbacks = subscriber_callbacks(*guard, msg.wire_expr, false, SubscriberKind::Subscriber);
  }
  deliver_samples(std::move(callbacks), msg.payload, msg.ext_qos.as_u8(), reliability);
  return false;
}

// ---- The handle and its builder.

namespace {

void report_subscriber_drop_failure(const QError& error) { QLOG(error, kSubscriberLog, "error={}", error); }

constexpr EntityKind kSubscriberKinds[] = {
    {[](const WeakSession& s, std::uint32_t id) { return undeclare_subscriber_inner(s, id, SubscriberKind::Subscriber); },
     report_subscriber_drop_failure},
    {[](const WeakSession& s, std::uint32_t id) {
       return undeclare_subscriber_inner(s, id, SubscriberKind::LivelinessSubscriber);
     },
     report_subscriber_drop_failure},
};

}  // namespace

Subscriber::Subscriber(WeakSession session, std::uint32_t id, KeyExpr key_expr, SubscriberKind kind,
                       std::optional<FifoChannelHandler<Sample>> handler, SyncGroup callback_sync_group)
    : EntityHandle(std::move(session), id, std::move(key_expr), std::move(callback_sync_group),
                   kSubscriberKinds[static_cast<std::size_t>(kind)]),
      handler_(std::move(handler)) {}

QResult<Subscriber> SubscriberBuilder::wait() && {
  if (!key_expr_) return std::unexpected(std::move(key_expr_.error()));
  QResult<KeyExpr> key = session_.declare_nonwild_prefix(*key_expr_);
  if (!key) return std::unexpected(std::move(key.error()));
  auto [callback, handler] = split_handler<Sample>(std::move(handler_));
  SyncGroup group;
  QResult<std::shared_ptr<SubscriberState>> state =
      declare_subscriber_inner(session_.downgrade(), *key, origin_, std::move(callback), group.notifier());
  if (!state) return std::unexpected(std::move(state.error()));
  // The handle keeps the key's wire declaration; the session's record does not (it would hold
  // the session).
  return Subscriber(session_.downgrade(), (*state)->id, std::move(*key), SubscriberKind::Subscriber,
                    std::move(handler), std::move(group));
}

SubscriberBuilder Session::declare_subscriber(QResult<KeyExpr> key_expr) const {
  return SubscriberBuilder(*this, std::move(key_expr));
}

}  // namespace qurel
