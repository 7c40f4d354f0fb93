#include <qurel/api/publisher.hpp>

#include <qurel/log/log.hpp>
#include <qurel/message/interest.hpp>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "matching_state.hpp"
#include "publication.hpp"
#include "publisher_state.hpp"
#include "session_inner.hpp"

namespace qurel {

namespace {

constexpr std::string_view kPublisherLog = "qurel::api::publisher";

message::Interest publisher_interest(std::uint32_t id, message::InterestMode mode,
                                     std::optional<message::WireExpr> wire) {
  return message::Interest{.id = id,
                           .mode = mode,
                           .options = message::InterestOptions(message::InterestOptions::kKeyExprs |
                                                               message::InterestOptions::kSubscribers),
                           .wire_expr = std::move(wire),
                           .ext_qos = message::QoSType::default_qos(),
                           .ext_tstamp = std::nullopt,
                           .ext_nodeid = message::NodeIdType{0}};
}

}  // namespace

QResult<std::uint32_t> declare_publisher_inner(const WeakSession& session, const KeyExpr& key_expr,
                                               Locality destination) {
  SessionInner& inner = *SessionAccess::inner(session);
  std::optional<FaceGuard> face;
  std::optional<message::WireExpr> wire;
  std::uint32_t id = 0;
  {
    auto guard = inner.write();
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return std::unexpected(std::move(taken.error()));
    QLOG(trace, kSessionLog, "declare_publisher({:?})", key_expr.as_str());
    id = inner.runtime->next_id();
    // Without the wire declaration: the record stays in the table after a close, and the
    // declaration holds the session (the handle keeps it).
    auto state = std::make_shared<PublisherState>(
        PublisherState{id, id, key_expr.into_owned().with_declaration(nullptr), destination});
    if (destination != Locality::SessionLocal) {
      auto covering = [&](auto&& covers) -> std::optional<std::uint32_t> {
        for (const auto& [other_id, other] : guard->publishers) {
          if (other->destination != Locality::SessionLocal && covers(*other)) return other->remote_id;
        }
        return std::nullopt;
      };
      const auto aggregate = std::find_if(guard->aggregated_publishers.begin(), guard->aggregated_publishers.end(),
                                          [&](const OwnedKeyExpr& agg) { return agg.includes(key_expr.as_keyexpr()); });
      std::optional<std::uint32_t> shared;
      if (aggregate != guard->aggregated_publishers.end()) {
        shared = covering([&](const PublisherState& p) { return aggregate->includes(p.key_expr.as_keyexpr()); });
        if (!shared) wire = message::WireExpr(message::kRootExprId, std::string(aggregate->as_str()), message::Mapping::Sender);
      } else {
        shared = covering([&](const PublisherState& p) { return p.key_expr.as_str() == key_expr.as_str(); });
        if (!shared) wire = key_expr.to_wire(session).to_owned();
      }
      if (shared) state->remote_id = *shared;
    }
    guard->publishers.insert_or_assign(id, std::move(state));
    if (wire) face.emplace(std::move(*taken));
  }
  if (face) {
    message::Interest msg = publisher_interest(id, message::InterestMode::CurrentFuture, std::move(wire));
    (*face)->send_interest(msg);
  }
  return id;
}

QResult<void> undeclare_publisher_inner(const WeakSession& session, std::uint32_t id) {
  SessionInner& inner = *SessionAccess::inner(session);
  std::optional<FaceGuard> face;
  std::shared_ptr<PublisherState> removed;
  {
    auto guard = inner.write();
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return {};
    auto it = guard->publishers.find(id);
    if (it == guard->publishers.end()) return std::unexpected(QError::of(EntityNotFound{}, "Unable to find publisher"));
    removed = std::move(it->second);
    guard->publishers.erase(it);
    QLOG(trace, kSessionLog, "undeclare_publisher({})", *removed);
    if (removed->destination == Locality::SessionLocal) return {};
    for (const auto& [other_id, other] : guard->publishers) {
      if (other->destination != Locality::SessionLocal && other->remote_id == removed->remote_id) return {};
    }
    face.emplace(std::move(*taken));
  }
  message::Interest msg = publisher_interest(removed->remote_id, message::InterestMode::Final, std::nullopt);
  (*face)->send_interest(msg);
  return {};
}

// ---- The handle.

Publisher::Publisher(WeakSession session, std::uint32_t id, KeyExpr key_expr, const PublisherBuilder& qos)
    : session_(std::move(session)), id_(id), key_expr_(std::move(key_expr)), encoding_(qos.encoding),
      congestion_control_(qos.congestion_control), priority_(qos.priority), express_(qos.express),
      reliability_(qos.reliability), destination_(qos.destination),
      matching_listeners_(std::make_shared<MatchingListenerIds>()) {}

Publisher::Publisher(Publisher&& other) noexcept
    : session_(std::exchange(other.session_, std::nullopt)), id_(other.id_), key_expr_(other.key_expr_),
      encoding_(other.encoding_), congestion_control_(other.congestion_control_), priority_(other.priority_),
      express_(other.express_), reliability_(other.reliability_), destination_(other.destination_),
      matching_listeners_(other.matching_listeners_), callback_sync_group_(other.callback_sync_group_),
      undeclare_on_drop_(std::exchange(other.undeclare_on_drop_, false)) {}

Publisher& Publisher::operator=(Publisher&& other) noexcept {
  if (this != &other) {
    Publisher old(std::move(*this));
    session_ = std::exchange(other.session_, std::nullopt);
    id_ = other.id_;
    key_expr_ = other.key_expr_;
    encoding_ = other.encoding_;
    congestion_control_ = other.congestion_control_;
    priority_ = other.priority_;
    express_ = other.express_;
    reliability_ = other.reliability_;
    destination_ = other.destination_;
    matching_listeners_ = other.matching_listeners_;
    callback_sync_group_ = other.callback_sync_group_;
    undeclare_on_drop_ = std::exchange(other.undeclare_on_drop_, false);
  }
  return *this;
}

Publisher::~Publisher() {
  if (!session_ || !undeclare_on_drop_) return;
  QResult<void> done = undeclare_impl();
  if (!done) QLOG(error, kPublisherLog, "error={}", done.error());
}

QResult<void> Publisher::undeclare_impl() {
  undeclare_on_drop_ = false;
  if (!session_) return {};
  std::unordered_set<std::uint32_t> listeners;
  {
    std::lock_guard lock(matching_listeners_->mutex);
    listeners.swap(matching_listeners_->ids);
  }
  for (const std::uint32_t listener : listeners) {
    QResult<void> done = undeclare_matches_listener_inner(*session_, listener);
    if (!done) return done;
  }
  return undeclare_publisher_inner(*session_, id_);
}

MatchingListenerBuilder Publisher::matching_listener() const {
  return MatchingListenerBuilder(session_, key_expr_, matching_listeners_, destination_,
                                 MatchingStatusType::subscribers(), callback_sync_group_.notifier());
}

PublisherUndeclaration Publisher::undeclare() && { return PublisherUndeclaration(std::move(*this)); }

QResult<void> PublisherUndeclaration::wait() && {
  QResult<void> done = publisher_.undeclare_impl();
  if (done && wait_callbacks_) publisher_.callback_sync_group_.wait();
  return done;
}

PublicationBuilder<const Publisher*, PublicationBuilderPut> Publisher::put(QBytes payload) const {
  return {this, PublicationBuilderPut{.payload = std::move(payload), .encoding = encoding_}};
}

template <>
QResult<void> PublicationBuilder<const Publisher*, PublicationBuilderPut>::wait() && {
  const Publisher& p = *publisher_;
  if (!p.session()) return std::unexpected(QERR("the publisher was moved from"));
  return resolve_put(*p.session(), p.key_expr(), std::move(kind_.payload), SampleKind::Put, std::move(kind_.encoding),
                     p.congestion_control(), p.priority(), p.express(), p.destination(), p.reliability(),
                     std::move(timestamp_), std::move(source_info_), std::move(attachment_));
}

QResult<Publisher> PublisherBuilder::wait() && {
  if (key_expr) apply_publisher_qos_overwrite(get_publisher_qos_overwrite(session.downgrade(), *key_expr), *this);
  if (!key_expr) return std::unexpected(std::move(key_expr.error()));
  QResult<KeyExpr> declared = key_expr->declare(session.downgrade(), true);
  if (!declared) return std::unexpected(std::move(declared.error()));
  QResult<std::uint32_t> id = declare_publisher_inner(session.downgrade(), *declared, destination);
  if (!id) return std::unexpected(std::move(id.error()));
  return Publisher(session.downgrade(), *id, std::move(*declared), *this);
}

PublisherBuilder Session::declare_publisher(QResult<KeyExpr> key_expr) const {
  return PublisherBuilder{.session = *this, .key_expr = std::move(key_expr)};
}

}  // namespace qurel
