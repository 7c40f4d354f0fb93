#include <qurel/net/routing/internal/interceptor/access_control/enforcer.hpp>

#include <qurel/config/sections/acl.hpp>
#include <qurel/config/sections/interceptor.hpp>
#include <qurel/links/link.hpp>
#include <qurel/log/log.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include "interceptor/transport_match.hpp"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>
#include <variant>

namespace qurel::net::routing::interceptor {

namespace detail::acl {

constexpr const char* kTarget = "qurel::net::routing::interceptor::access_control";

using config::AclMessage;
using config::InterceptorFlow;
using config::Permission;

// The kinds a cache holds, in its order.
constexpr std::array<AclMessage, 9> kCached = {
    AclMessage::Query,           AclMessage::Reply,           AclMessage::Put,
    AclMessage::Delete,          AclMessage::DeclareSubscriber, AclMessage::DeclareQueryable,
    AclMessage::LivelinessToken, AclMessage::LivelinessQuery, AclMessage::DeclareLivelinessSubscriber};

std::size_t cached_index(AclMessage kind) {
  for (std::size_t i = 0; i < kCached.size(); ++i) {
    if (kCached[i] == kind) return i;
  }
  return 0;
}

// The nine decisions of one key expression.
struct Cache {
  std::array<Permission, 9> permissions;
};

std::string_view cache_action_name(AclMessage kind, bool ingress) {
  switch (kind) {
    case AclMessage::Query: return ingress ? "Query (ingress)" : "Query (egress)";
    case AclMessage::Reply: return ingress ? "Reply (ingress)" : "Reply (egress)";
    case AclMessage::Put: return ingress ? "Put (ingress)" : "Put (egress)";
    case AclMessage::Delete: return ingress ? "Delete (ingress)" : "Delete (egress)";
    case AclMessage::DeclareSubscriber:
      return ingress ? "Declare/Undeclare Subscriber (ingress)" : "Declare/Undeclare Subscriber (egress)";
    case AclMessage::DeclareQueryable:
      return ingress ? "Declare/Undeclare Queryable (ingress)" : "Declare/Undeclare Queryable (egress)";
    case AclMessage::LivelinessToken:
      return ingress ? "Declare/Undeclare Liveliness Token (ingress)" : "Declare/Undeclare Liveliness Token (egress)";
    case AclMessage::LivelinessQuery: return ingress ? "Liveliness Query (ingress)" : "Liveliness Query (egress)";
    case AclMessage::DeclareLivelinessSubscriber:
      return ingress ? "Declare Liveliness Subscriber (ingress)" : "Declare Liveliness Subscriber (egress)";
  }
  return "";
}

// How a message is filtered: its kind, its action name, whether an unresolved ingress
// undeclaration passes; none: it passes unfiltered.
struct Filtered {
  AclMessage kind;
  std::string_view action;
  bool undeclaration = false;
};

std::optional<Filtered> filtered_as(const message::NetworkMessageMut& msg, bool ingress) {
  auto pick = [ingress](AclMessage kind, std::string_view in, std::string_view out, bool undecl = false) {
    return std::optional<Filtered>(Filtered{kind, ingress ? in : out, undecl && ingress});
  };
  struct Of {
    decltype(pick)& p;
    bool ingress;
    std::optional<Filtered> operator()(message::Push* m) const {
      if (std::holds_alternative<message::Put>(m->payload)) return p(AclMessage::Put, "Put (ingress)", "Put (egress)");
      return p(AclMessage::Delete, "Delete (ingress)", "Delete (egress)");
    }
    std::optional<Filtered> operator()(message::Request*) const {
      return p(AclMessage::Query, "Query (ingress)", "Query (egress)");
    }
    std::optional<Filtered> operator()(message::Response*) const {
      return p(AclMessage::Reply, "Reply (ingress)", "Reply (egress)");
    }
    std::optional<Filtered> operator()(message::ResponseFinal*) const { return std::nullopt; }
    std::optional<Filtered> operator()(message::Oam*) const { return std::nullopt; }
    std::optional<Filtered> operator()(message::Interest* m) const {
      if ((m->options.as_u8() & message::InterestOptions::kTokens) == 0) return std::nullopt;
      switch (m->mode) {
        case message::InterestMode::Current:
          return p(AclMessage::LivelinessQuery, "Liveliness Query (ingress)", "Liveliness Query (egress)");
        case message::InterestMode::Final:
          if (ingress) return std::nullopt;
          return p(AclMessage::DeclareLivelinessSubscriber, "", "Undeclare Liveliness Subscriber (egress)");
        default:
          return p(AclMessage::DeclareLivelinessSubscriber, "Declare Liveliness Subscriber (ingress)",
                   "Declare Liveliness Subscriber (egress)");
      }
    }
    std::optional<Filtered> operator()(message::Declare* m) const {
      struct Body {
        decltype(pick)& p;
        std::optional<Filtered> operator()(const message::DeclareSubscriber&) const {
          return p(AclMessage::DeclareSubscriber, "Declare Subscriber (ingress)", "Declare Subscriber (egress)");
        }
        std::optional<Filtered> operator()(const message::UndeclareSubscriber&) const {
          return p(AclMessage::DeclareSubscriber, "Undeclare Subscriber (ingress)", "Undeclare Subscriber (egress)",
                   true);
        }
        std::optional<Filtered> operator()(const message::DeclareQueryable&) const {
          return p(AclMessage::DeclareQueryable, "Declare Queryable (ingress)", "Declare Queryable (egress)");
        }
        std::optional<Filtered> operator()(const message::UndeclareQueryable&) const {
          return p(AclMessage::DeclareQueryable, "Undeclare Queryable (ingress)", "Undeclare Queryable (egress)",
                   true);
        }
        std::optional<Filtered> operator()(const message::DeclareToken&) const {
          return p(AclMessage::LivelinessToken, "Liveliness Token (ingress)", "Liveliness Token (egress)");
        }
        std::optional<Filtered> operator()(const message::UndeclareToken&) const {
          return p(AclMessage::LivelinessToken, "Undeclare Liveliness Token (ingress)",
                   "Undeclare Liveliness Token (egress)", true);
        }
        std::optional<Filtered> operator()(const message::DeclareKeyExpr&) const { return std::nullopt; }
        std::optional<Filtered> operator()(const message::UndeclareKeyExpr&) const { return std::nullopt; }
        std::optional<Filtered> operator()(const message::DeclareFinal&) const { return std::nullopt; }
      };
      return std::visit(Body{p}, m->body);
    }
  };
  return std::visit(Of{pick, ingress}, msg.body());
}

// An enforcer of one direction of one transport.
class FlowEnforcer : public InterceptorTrait {
 public:
  FlowEnforcer(std::shared_ptr<const PolicyEnforcer> policy, InterceptorFlow flow, std::string qid,
               std::vector<AuthSubject> subjects, bool deny_all)
      : policy_(std::move(policy)), flow_(flow), qid_(std::move(qid)), subjects_(std::move(subjects)), deny_all_(deny_all) {}

  std::optional<std::any> compute_keyexpr_cache(qurel::keyexpr key_expr) const override {
    QLOG(trace, kTarget, "ACL ({}): caching permissions for `{}` ...", ingress() ? "ingress" : "egress", key_expr);
    Cache cache;
    for (std::size_t i = 0; i < kCached.size(); ++i) {
      cache.permissions[i] = action(kCached[i], cache_action_name(kCached[i], ingress()), key_expr);
    }
    return std::any(cache);
  }

  bool intercept(message::NetworkMessageMut& msg, InterceptorContext& ctx) const override {
    const std::optional<Filtered> filtered = filtered_as(msg, ingress());
    if (!filtered) return true;
    if (const std::any* value = ctx.get_cache(msg)) {
      if (const Cache* cache = std::any_cast<Cache>(value)) {
        // The key expression is worked out only for the trace line.
        const bool allowed = cache->permissions[cached_index(filtered->kind)] == Permission::Allow;
        QLOG(trace, kTarget, "Using cached result: {} is {} to {} on {}", qid_, allowed ? "authorized" : "unauthorized",
             filtered->action, ctx.full_expr(msg).value_or(std::string()));
        return allowed;
      }
      QLOG(debug, kTarget, "Cache content type is incorrect");
    }
    const std::optional<OwnedKeyExpr> key = ctx.full_keyexpr(msg);
    if (!key) return filtered->undeclaration;
    return action(filtered->kind, filtered->action, keyexpr::from_str_unchecked(key->as_str())) == Permission::Allow;
  }

 private:
  bool ingress() const { return flow_ == InterceptorFlow::Ingress; }

  Permission action(AclMessage kind, std::string_view name, qurel::keyexpr key_expr) const {
    if (deny_all_) return Permission::Deny;
    if (subjects_.empty()) return policy_->default_permission();
    for (const AuthSubject& subject : subjects_) {
      if (policy_->policy_decision_point(subject.id, flow_, kind, key_expr) == Permission::Allow) {
        QLOG(trace, kTarget, "{} on {} is authorized to {} on {}", qid_, subject.name, name, key_expr);
        return Permission::Allow;
      }
      QLOG(trace, kTarget, "{} on {} is unauthorized to {} on {}", qid_, subject.name, name, key_expr);
    }
    return Permission::Deny;
  }

  const std::shared_ptr<const PolicyEnforcer> policy_;
  const InterceptorFlow flow_;
  // The peer's id, for the log lines.
  const std::string qid_;
  const std::vector<AuthSubject> subjects_;
  const bool deny_all_;
};

}  // namespace detail::acl

class IngressAclEnforcer final : public detail::acl::FlowEnforcer {
 public:
  IngressAclEnforcer(std::shared_ptr<const PolicyEnforcer> policy, std::string qid,
                     std::vector<AuthSubject> subjects, bool deny_all = false)
      : FlowEnforcer(std::move(policy), config::InterceptorFlow::Ingress, std::move(qid), std::move(subjects), deny_all) {}
};

class EgressAclEnforcer final : public detail::acl::FlowEnforcer {
 public:
  EgressAclEnforcer(std::shared_ptr<const PolicyEnforcer> policy, std::string qid,
                    std::vector<AuthSubject> subjects, bool deny_all = false)
      : FlowEnforcer(std::move(policy), config::InterceptorFlow::Egress, std::move(qid), std::move(subjects), deny_all) {}
};

QResult<InterceptorFactories> acl_interceptor_factories(const config::AclConfig& config) {
  InterceptorFactories factories;
  if (!config.enabled) {
    QLOG(debug, detail::acl::kTarget, "Access control is disabled");
    return factories;
  }
  auto policy = std::make_shared<PolicyEnforcer>();
  if (QResult<void> init = policy->init(config); !init) {
    return std::unexpected(QERR("Access control not enabled due to: {}", init.error().message()));
  }
  QLOG(debug, detail::acl::kTarget, "Access control is enabled");
  factories.push_back(std::make_shared<AclEnforcer>(std::move(policy)));
  return factories;
}

QResult<std::vector<AuthSubject>> AclEnforcer::classify(const transport::TransportUnicast& transport) const {
  namespace da = detail::acl;
  QResult<transport::TransportAuthId> auth = transport.get_auth_ids();
  if (!auth) {
    QLOG(error, da::kTarget, "Couldn't get Transport Auth IDs: {}", auth.error());
    return std::unexpected(auth.error());
  }
  std::vector<std::optional<std::string>> certs;
  std::vector<std::optional<config::InterceptorLink>> protocols;
  for (const links::LinkAuthId& id : auth->link_auth_ids()) {
    if (id.kind() == links::LinkAuthId::Kind::Tls || id.kind() == links::LinkAuthId::Kind::Quic) {
      certs.push_back(id.common_name());
    }
    protocols.push_back(interceptor_link_of(id.kind()));
  }
  if (certs.empty()) certs.emplace_back();
  // A transport without link identity is still matched by subjects that name no protocol.
  if (protocols.empty()) protocols.emplace_back();
  QResult<std::vector<links::Link>> links = transport.get_links();
  if (!links) {
    QLOG(error, da::kTarget, "Couldn't get Transport links: {}", links.error());
    return std::unexpected(links.error());
  }
  std::vector<std::optional<std::string>> interfaces;
  for (const links::Link& link : *links) {
    for (const std::string& name : link.interfaces) interfaces.emplace_back(name);
  }
  if (interfaces.size() > 1) {
    QLOG(warn, da::kTarget,
         "Transport returned multiple network interfaces, current ACL logic might incorrectly apply filters in this "
         "case!");
  }
  if (interfaces.empty()) interfaces.emplace_back();
  std::set<std::pair<std::size_t, std::string>> found;
  for (const auto& interface : interfaces) {
    for (const auto& cert : certs) {
      for (const auto& protocol : protocols) {
        const SubjectQuery query{interface, cert, auth->username(), protocol, auth->qid()};
        for (const SubjectEntry& entry : policy_->subject_store()) {
          if (entry.subject.matches(query)) found.emplace(entry.id, query.to_string());
        }
      }
    }
  }
  std::vector<AuthSubject> subjects;
  for (const auto& [id, name] : found) subjects.push_back(AuthSubject{id, name});
  return subjects;
}

std::pair<Interceptor, Interceptor> AclEnforcer::new_transport_unicast(const transport::TransportUnicast& transport) {
  namespace da = detail::acl;
  QResult<std::vector<AuthSubject>> subjects = classify(transport);
  QResult<protocol::QurelIdProto> qid = std::unexpected(QERR("not classified"));
  if (subjects) {
    qid = transport.get_qid();
    if (!qid) QLOG(error, da::kTarget, "Couldn't get Transport qid: {}", qid.error());
  }
  if (!subjects || !qid) {
    // Fail closed: a transport that cannot be classified is filtered as denied in both
    // directions (it has closed; whatever still passes its face is dropped).
    return {std::make_unique<IngressAclEnforcer>(policy_, std::string(), std::vector<AuthSubject>{}, true),
            std::make_unique<EgressAclEnforcer>(policy_, std::string(), std::vector<AuthSubject>{}, true)};
  }
  if (subjects->empty()) {
    QLOG(info, da::kTarget,
         "{} did not match any configured ACL subject. Default permission `{}` will be applied on all messages", *qid,
         policy_->default_permission());
  }
  Interceptor ingress;
  Interceptor egress;
  const std::string peer = fmt::format("{}", *qid);
  if (policy_->ingress_enabled()) ingress = std::make_unique<IngressAclEnforcer>(policy_, peer, *subjects);
  if (policy_->egress_enabled()) egress = std::make_unique<EgressAclEnforcer>(policy_, peer, *std::move(subjects));
  return {std::move(ingress), std::move(egress)};
}

Interceptor AclEnforcer::new_transport_multicast(const transport::TransportMulticast&) {
  // No subject: the default permission applies (nothing to do under Allow).
  if (policy_->default_permission() == config::Permission::Allow) return nullptr;
  QLOG(debug, detail::acl::kTarget, "Transport Multicast: the default permission applies in interceptor");
  return std::make_unique<EgressAclEnforcer>(policy_, std::string(), std::vector<AuthSubject>{});
}

Interceptor AclEnforcer::new_peer_multicast(const transport::TransportMulticast&) {
  if (policy_->default_permission() == config::Permission::Allow) return nullptr;
  QLOG(debug, detail::acl::kTarget, "Peer Multicast: the default permission applies in interceptor");
  return std::make_unique<IngressAclEnforcer>(policy_, std::string(), std::vector<AuthSubject>{});
}

}  // namespace qurel::net::routing::interceptor
