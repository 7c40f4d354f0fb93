// The authorization policy: the access_control section of the configuration compiled into
// one read-only decision structure.
//  - SubjectProperty<T>: Wildcard (matches any value, an absent one too) or Exactly one value.
//  - Subject: five properties (interface, certificate common name, user name, link protocol,
//    node id); SubjectQuery: what is known of one peer, each field optional, with a text form
//    ("Interface(en0)+Username(alice)+Transport(Tcp)+<qid>").
//  - SubjectEntry / SubjectStore: every distinct subject with its id (1 or more).
//  - PolicyEnforcer: made empty (default Deny), then init() once: validates the rules,
//    subjects and policies (the first fault is the error, with its exact text), expands every
//    subject entry into the product of its property lists and every policy into per-subject,
//    per-flow, per-message allow and deny key-expression trees. Afterwards it never changes.
//    policy_decision_point answers Allow or Deny: a subject without policy gets the default;
//    a deny rule including the key wins; under default Allow nothing else matters; under
//    default Deny an allow rule including the key allows.
// Thread safety: after init, every const member may run on any number of threads.
#pragma once

#include <qurel/keyexpr/keyexpr.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qurel::config {
struct AclConfig;
enum class Permission : std::uint8_t;
enum class AclMessage : std::uint8_t;
enum class InterceptorFlow : std::uint8_t;
enum class InterceptorLink : std::uint8_t;
}  // namespace qurel::config

namespace qurel::net::routing::interceptor {

template <class T>
struct SubjectProperty {
  // None: Wildcard.
  std::optional<T> exactly;

  static SubjectProperty wildcard() { return {}; }
  static SubjectProperty of(T value) { return {std::move(value)}; }
  bool matches(const std::optional<T>& value) const { return !exactly || (value && *value == *exactly); }
  friend bool operator==(const SubjectProperty&, const SubjectProperty&) = default;
};

struct SubjectQuery {
  std::optional<std::string> interface;
  std::optional<std::string> cert_common_name;
  std::optional<std::string> username;
  std::optional<config::InterceptorLink> link_protocol;
  std::optional<protocol::QurelIdProto> qid;

  // The present values joined by "+": "Interface(en0)", "CertCommonName(cn)",
  // "Username(alice)", "Transport(Tcp)", the qid in hex.
  std::string to_string() const;
};

struct Subject {
  SubjectProperty<std::string> interface;
  SubjectProperty<std::string> cert_common_name;
  SubjectProperty<std::string> username;
  SubjectProperty<config::InterceptorLink> link_protocol;
  SubjectProperty<protocol::QurelIdProto> qid;

  // Every property matches: Wildcard, or the query's value equals it byte for byte.
  bool matches(const SubjectQuery& query) const;
  friend bool operator==(const Subject&, const Subject&) = default;
};

struct SubjectEntry {
  Subject subject;
  std::size_t id = 0;
};
using SubjectStore = std::vector<SubjectEntry>;

class PolicyEnforcer {
 public:
  // Empty store and policies, no enforcer needed, default Deny.
  PolicyEnforcer();
  ~PolicyEnforcer();
  PolicyEnforcer(PolicyEnforcer&&) noexcept;
  PolicyEnforcer& operator=(PolicyEnforcer&&) noexcept;

  // Validates and compiles `config` (once, right after construction). Errors, with their
  // exact texts: "All ACL rules/subjects/policies config lists must be provided"; empty or
  // repeated ids of rules, subjects and policies; empty property values; a malformed policy;
  // a policy naming an unknown subject or rule. On error the enforcer stays as made (apart
  // from the default permission). Warnings: empty lists, a rule without flows, a subject
  // naming node ids without user names or certificate names.
  QResult<void> init(const config::AclConfig& config);

  config::Permission policy_decision_point(std::size_t subject, config::InterceptorFlow flow,
                                           config::AclMessage message, qurel::keyexpr key_expr) const;

  const SubjectStore& subject_store() const { return store_; }
  // Whether an ingress (egress) enforcer is needed at all.
  bool ingress_enabled() const { return ingress_enabled_; }
  bool egress_enabled() const { return egress_enabled_; }
  config::Permission default_permission() const { return default_permission_; }

  struct FlowPolicy;

 private:
  SubjectStore store_;
  std::unordered_map<std::size_t, std::unique_ptr<FlowPolicy>> policy_map_;
  bool ingress_enabled_ = false;
  bool egress_enabled_ = false;
  config::Permission default_permission_;
};

}  // namespace qurel::net::routing::interceptor
