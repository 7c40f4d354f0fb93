#include <qurel/api/publication.hpp>

#include <qurel/log/log.hpp>
#include <qurel/message/push.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "publication.hpp"
#include "session_inner.hpp"
#include "subscriber_state.hpp"

namespace qurel {

namespace {

// The configuration's names are numbered as the values they stand for.
static_assert(static_cast<int>(config::qos::CongestionControlConf::Block) == static_cast<int>(CongestionControl::Block));
static_assert(static_cast<int>(config::qos::CongestionControlConf::BlockFirst) ==
              static_cast<int>(CongestionControl::BlockFirst));
static_assert(static_cast<int>(config::qos::PriorityConf::Background) == static_cast<int>(Priority::Background));
static_assert(static_cast<int>(config::qos::ReliabilityConf::Reliable) == static_cast<int>(Reliability::Reliable));
static_assert(static_cast<int>(config::qos::PublisherLocalityConf::Any) == static_cast<int>(Locality::Any));
static_assert(static_cast<int>(config::qos::PublisherLocalityConf::Remote) == static_cast<int>(Locality::Remote));

template <class K>
QResult<void> resolve_session_publication(PublisherBuilder& publisher, K kind,
                                          std::optional<protocol::Timestamp> timestamp,
                                          std::optional<QBytes> attachment, std::optional<SourceInfo> source_info) {
  if (publisher.key_expr) {
    apply_publisher_qos_overwrite(get_publisher_qos_overwrite(publisher.session.downgrade(), *publisher.key_expr),
                                  publisher);
  }
  if (!publisher.key_expr) return std::unexpected(std::move(publisher.key_expr.error()));
  QBytes payload;
  Encoding encoding;
  SampleKind sample_kind = SampleKind::Delete;
  if constexpr (std::is_same_v<K, PublicationBuilderPut>) {
    payload = std::move(kind.payload);
    encoding = std::move(kind.encoding);
    sample_kind = SampleKind::Put;
  }
  return resolve_put(publisher.session.downgrade(), *publisher.key_expr, std::move(payload), sample_kind,
                     std::move(encoding), publisher.congestion_control, publisher.priority, publisher.express,
                     publisher.destination, publisher.reliability, std::move(timestamp), std::move(source_info),
                     std::move(attachment));
}

}  // namespace

QoSBuilder QoSBuilder::congestion_control(CongestionControl cc) && {
  byte_ = static_cast<std::uint8_t>((byte_ & ~(message::QoSType::kBlock | message::QoSType::kBlockFirst)) |
                                    protocol::congestion_control_qos_bits(cc));
  return *this;
}

QoSBuilder QoSBuilder::priority(Priority priority) && {
  byte_ = static_cast<std::uint8_t>((byte_ & ~message::QoSType::kPriorityMask) | static_cast<std::uint8_t>(priority));
  return *this;
}

QoSBuilder QoSBuilder::express(bool express) && {
  byte_ = static_cast<std::uint8_t>(express ? (byte_ | message::QoSType::kExpress)
                                            : (byte_ & ~message::QoSType::kExpress));
  return *this;
}

config::PublisherQoSConfig get_publisher_qos_overwrite(const WeakSession& session, const KeyExpr& key_expr) {
  auto guard = SessionAccess::inner(session)->read();
  std::vector<const KeBoxTree<config::PublisherQoSConfig>::Node*> weighted;
  for (const auto* node : guard->publisher_qos_tree.nodes_including(key_expr.as_keyexpr())) {
    if (node->weight()) weighted.push_back(node);
  }
  if (weighted.empty()) return {};
  if (weighted.size() > 1) {
    std::string others;
    for (std::size_t i = 1; i < weighted.size(); ++i) {
      if (i > 1) others += ", ";
      others += weighted[i]->_keyexpr().as_str();
    }
    QLOG(warn, kSessionLog,
         "Publisher declared on `{}` which is included by multiple key_exprs in qos config ({}). Using qos config "
         "for `{}`",
         key_expr, others, weighted[0]->_keyexpr().as_str());
  }
  return *weighted[0]->weight();
}

void apply_publisher_qos_overwrite(const config::PublisherQoSConfig& overwrite, PublisherBuilder& target) {
  if (overwrite.congestion_control) {
    target.congestion_control = static_cast<CongestionControl>(*overwrite.congestion_control);
  }
  if (overwrite.priority) target.priority = static_cast<Priority>(*overwrite.priority);
  if (overwrite.express) target.express = *overwrite.express;
  if (overwrite.reliability) target.reliability = static_cast<Reliability>(*overwrite.reliability);
  if (overwrite.allowed_destination) target.destination = static_cast<Locality>(*overwrite.allowed_destination);
}

QResult<void> resolve_put(const WeakSession& session, const KeyExpr& key_expr, QBytes payload, SampleKind kind,
                          Encoding encoding, CongestionControl congestion_control, Priority priority, bool express,
                          Locality destination, Reliability reliability, std::optional<protocol::Timestamp> timestamp,
                          std::optional<SourceInfo> source_info, std::optional<QBytes> attachment) {
  QLOG(trace, kSessionLog, "write({:?}, [...])", key_expr.as_str());
  SessionInner& inner = *SessionAccess::inner(session);
  // Kept past the lock: the face call runs inside the session's span.
  std::optional<FaceGuard> face;
  const message::WireExpr wire = key_expr.to_wire(session);
  SubscriberCallbacks local;
  {
    auto guard = inner.read();
    QResult<FaceGuard> taken = guard->primitives();
    if (!taken) return std::unexpected(std::move(taken.error()));
    face.emplace(std::move(*taken));
    if (destination != Locality::Remote) {
      local = subscriber_callbacks(*guard, wire, true, SubscriberKind::Subscriber);
    }
  }
  if (!timestamp) timestamp = inner.runtime->new_timestamp();
  const message::QoSType qos(priority, congestion_control, express);
  message::PushBody body;
  if (kind == SampleKind::Put) {
    message::Put put;
    put.timestamp = std::move(timestamp);
    put.encoding = encoding.to_wire();
    put.ext_sinfo = std::move(source_info);
    if (attachment) put.ext_attachment = std::move(*attachment).into_qbuf();
    put.payload = std::move(payload).into_qbuf();
    body = std::move(put);
  } else {
    message::Del del;
    del.timestamp = std::move(timestamp);
    del.ext_sinfo = std::move(source_info);
    if (attachment) del.ext_attachment = std::move(*attachment).into_qbuf();
    body = std::move(del);
  }
  message::Push push(wire.to_owned(), qos, std::nullopt, message::NodeIdType{0}, std::move(body));
  // Routing may forward this very message when the session needs it no more.
  const bool consume = local.empty();
  if (destination != Locality::SessionLocal) (*face)->send_push_consume(push, reliability, consume);
  face.reset();
  if (!local.empty()) deliver_samples(std::move(local), push.payload, qos.as_u8(), reliability);
  return {};
}

template <>
QResult<void> PublicationBuilder<PublisherBuilder, PublicationBuilderPut>::wait() && {
  return resolve_session_publication(publisher_, std::move(kind_), std::move(timestamp_), std::move(attachment_),
                                     std::move(source_info_));
}

template <>
QResult<void> PublicationBuilder<PublisherBuilder, PublicationBuilderDelete>::wait() && {
  return resolve_session_publication(publisher_, kind_, std::move(timestamp_), std::move(attachment_),
                                     std::move(source_info_));
}

PublicationBuilder<PublisherBuilder, PublicationBuilderPut> Session::put(QResult<KeyExpr> key_expr, QBytes payload) const {
  return {PublisherBuilder{.session = *this, .key_expr = std::move(key_expr)},
          PublicationBuilderPut{.payload = std::move(payload), .encoding = Encoding()}};
}

PublicationBuilder<PublisherBuilder, PublicationBuilderDelete> Session::delete_(QResult<KeyExpr> key_expr) const {
  return {PublisherBuilder{.session = *this, .key_expr = std::move(key_expr)}, PublicationBuilderDelete{}};
}

}  // namespace qurel
