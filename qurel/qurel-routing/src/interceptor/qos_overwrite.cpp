#include <qurel/config/qos/overwrite.hpp>
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/net/routing/internal/interceptor/qos_overwrite.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "interceptor/transport_match.hpp"

namespace qurel::net::routing::interceptor {

namespace detail::qos_overwrite {

constexpr const char* kTarget = "qurel::net::routing::interceptor::qos_overwrite";

using config::qos::CongestionControlConf;
using config::qos::QosOverwriteMessage;

struct Messages {
  bool put = false;
  bool del = false;
  bool query = false;
  // No configuration value selects replies: they are never rewritten.
  bool reply = false;
};

// The cache value of a key expression: whether the rule's keys include it.
struct Cache {
  bool affected = false;
};

struct Marker {};

protocol::CongestionControl congestion_control_of(CongestionControlConf cc) {
  switch (cc) {
    case CongestionControlConf::Drop:
      return protocol::CongestionControl::Drop;
    case CongestionControlConf::Block:
      return protocol::CongestionControl::Block;
    case CongestionControlConf::BlockFirst:
      return protocol::CongestionControl::BlockFirst;
  }
  return protocol::CongestionControl::Drop;
}

// What one rule decides, shared by its interceptors of both directions.
struct Rule {
  Messages messages;
  std::optional<config::ConfRange> payload_size;
  std::optional<config::QosFilter> filter;
  // None: every key expression.
  std::shared_ptr<const KeBoxTree<Marker>> keys;
  config::QosOverwrites overwrite;

  bool keys_include(qurel::keyexpr key_expr) const {
    bool found = false;
    keys->visit_including(key_expr, [&](const auto& node) {
      found = node.weight().has_value();
      return !found;
    });
    return found;
  }
};

// The payload size of a rule's range: attachments are not counted. (Replies are never
// rewritten, so only puts and queries are measured.)
std::uint64_t payload_size(const message::NetworkMessageMut& msg) {
  const message::NetworkBodyMut& body = msg.body();
  if (const auto* push = std::get_if<message::Push*>(&body)) {
    const auto* put = std::get_if<message::Put>(&(*push)->payload);
    return put != nullptr ? put->payload.len() : 0;
  }
  if (const auto* request = std::get_if<message::Request*>(&body)) {
    return (*request)->payload.ext_body ? (*request)->payload.ext_body->payload.len() : 0;
  }
  return 0;
}

class QosInterceptor final : public InterceptorTrait {
 public:
  explicit QosInterceptor(std::shared_ptr<const Rule> rule) : rule_(std::move(rule)) {}

  std::optional<std::any> compute_keyexpr_cache(qurel::keyexpr key_expr) const override {
    return std::any(Cache{!rule_->keys || rule_->keys_include(key_expr)});
  }

  bool intercept(message::NetworkMessageMut& msg, InterceptorContext& ctx) const override {
    const std::optional<const char*> kind = selected_kind(msg);
    if (!kind) return true;
    if (rule_->keys && !is_ke_affected_from_cache_or_ctx(msg, ctx)) return true;
    message::QoSType qos = msg.qos();
    if (rule_->filter && !filter_matches(*rule_->filter, qos, msg.reliability())) return true;
    if (rule_->payload_size) {
      const std::uint64_t size = payload_size(msg);
      if (rule_->payload_size->start && size < *rule_->payload_size->start) return true;
      if (rule_->payload_size->end && size > *rule_->payload_size->end) return true;
    }
    overwrite_qos(*kind, qos);
    msg.set_qos(qos);
    return true;
  }

  bool is_ke_affected_from_cache_or_ctx(const message::NetworkMessageMut& msg, InterceptorContext& ctx) const {
    if (const std::any* value = ctx.get_cache(msg)) {
      if (const Cache* cache = std::any_cast<Cache>(value)) return cache->affected;
      QLOG(debug, kTarget, "Cache content type is incorrect");
    }
    const std::optional<OwnedKeyExpr> key = ctx.full_keyexpr(msg);
    return key && rule_->keys_include(keyexpr::from_str_unchecked(key->as_str()));
  }

  void overwrite_qos(const char* kind, message::QoSType& qos) const {
    const config::QosOverwrites& o = rule_->overwrite;
    if (o.priority) {
      int priority = static_cast<int>(qos.priority());
      if (const auto* absolute = std::get_if<config::qos::PriorityConf>(&o.priority->value)) {
        priority = static_cast<int>(*absolute);
      } else {
        const int by = std::get<std::int8_t>(o.priority->value);
        // Raising the number lowers the priority; a negative increment never reaches Control.
        priority = by >= 0 ? std::min(priority + by, 7) : std::max(priority + by, 1);
      }
      qos.set_priority(static_cast<protocol::Priority>(priority));
    }
    if (o.congestion_control) qos.set_congestion_control(congestion_control_of(*o.congestion_control));
    if (o.express) qos.set_express(*o.express);
    QLOG(trace, kTarget, "Overwriting QoS for {} to {:#04x}", kind, qos.as_u8());
  }

 private:
  // The kind's name when the rule selects the message's kind.
  std::optional<const char*> selected_kind(const message::NetworkMessageMut& msg) const {
    const Messages& m = rule_->messages;
    if (const auto* push = std::get_if<message::Push*>(&msg.body())) {
      if (std::holds_alternative<message::Del>((*push)->payload)) return m.del ? std::optional("Delete") : std::nullopt;
      return m.put ? std::optional("Put") : std::nullopt;
    }
    if (std::holds_alternative<message::Request*>(msg.body())) return m.query ? std::optional("Query") : std::nullopt;
    return std::nullopt;
  }

  static bool filter_matches(const config::QosFilter& f, message::QoSType qos, protocol::Reliability reliability) {
    if (f.priority && static_cast<std::uint8_t>(*f.priority) != static_cast<std::uint8_t>(qos.priority())) return false;
    if (f.congestion_control && congestion_control_of(*f.congestion_control) != qos.congestion_control()) return false;
    if (f.express && *f.express != qos.is_express()) return false;
    if (f.reliability) {
      const bool reliable = *f.reliability == config::qos::ReliabilityConf::Reliable;
      if (reliable != (reliability == protocol::Reliability::Reliable)) return false;
    }
    return true;
  }

  const std::shared_ptr<const Rule> rule_;
};

class QosOverwriteFactory final : public InterceptorFactoryTrait {
 public:
  explicit QosOverwriteFactory(const config::QosOverwriteItemConf& item) : item_(item) {
    auto rule = std::make_shared<Rule>();
    for (QosOverwriteMessage m : item.messages) {
      switch (m) {
        case QosOverwriteMessage::Put:
          rule->messages.put = true;
          break;
        case QosOverwriteMessage::Delete:
          rule->messages.del = true;
          break;
        case QosOverwriteMessage::Query:
          rule->messages.query = true;
          break;
      }
    }
    rule->payload_size = item.payload_size;
    rule->filter = item.qos;
    rule->overwrite = item.overwrite;
    if (item.key_exprs) {
      auto keys = std::make_shared<KeBoxTree<Marker>>();
      for (const OwnedKeyExpr& key : *item.key_exprs) keys->insert(keyexpr::from_str_unchecked(key.as_str()), Marker{});
      rule->keys = std::move(keys);
    }
    rule_ = std::move(rule);
    if (!item.flows) {
      ingress_ = egress_ = true;
    } else {
      for (config::InterceptorFlow flow : *item.flows)
        (flow == config::InterceptorFlow::Ingress ? ingress_ : egress_) = true;
    }
  }

  std::pair<Interceptor, Interceptor> new_transport_unicast(const transport::TransportUnicast& transport) override {
    if (item_.qids) {
      if (QResult<protocol::QurelIdProto> qid = transport.get_qid()) {
        const bool listed = std::any_of(item_.qids->begin(), item_.qids->end(),
                                        [&](const config::QurelId& id) { return id.id == *qid; });
        if (!listed) return {};
      }
    }
    if (item_.interfaces && !links_on_interfaces(transport, *item_.interfaces)) return {};
    if (item_.link_protocols && !links_of_protocols(transport, *item_.link_protocols, kTarget)) return {};
    QLOG(debug, kTarget, "New{}{} qos overwriter on transport unicast {}", ingress_ ? " ingress" : "",
         egress_ ? " egress" : "", transport);
    std::pair<Interceptor, Interceptor> made;
    if (ingress_) made.first = std::make_unique<QosInterceptor>(rule_);
    if (egress_) made.second = std::make_unique<QosInterceptor>(rule_);
    return made;
  }
  Interceptor new_transport_multicast(const transport::TransportMulticast&) override { return nullptr; }
  Interceptor new_peer_multicast(const transport::TransportMulticast&) override { return nullptr; }

 private:
  const config::QosOverwriteItemConf item_;
  std::shared_ptr<const Rule> rule_;
  bool ingress_ = false;
  bool egress_ = false;
};

}  // namespace detail::qos_overwrite

QResult<InterceptorFactories> qos_overwrite_interceptor_factories(std::span<const config::QosOverwriteItemConf> rules) {
  std::set<std::string> seen;
  InterceptorFactories factories;
  for (const config::QosOverwriteItemConf& item : rules) {
    if (item.id && !seen.insert(*item.id).second) {
      return std::unexpected(QERR("Invalid Qos Overwrite config: id '{:?}' is repeated", *item.id));
    }
    factories.push_back(std::make_shared<detail::qos_overwrite::QosOverwriteFactory>(item));
  }
  return factories;
}

}  // namespace qurel::net::routing::interceptor
