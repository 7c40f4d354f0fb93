#include <qurel/net/routing/internal/interceptor/access_control/policy.hpp>

#include <qurel/config/sections/acl.hpp>
#include <qurel/config/sections/interceptor.hpp>
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/log/log.hpp>
#include <qurel/result/assert.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace qurel::net::routing::interceptor {

namespace detail::policy {

constexpr const char* kTarget = "qurel::net::routing::interceptor::access_control";
constexpr std::size_t kMessageKinds = 9;

using config::AclMessage;
using config::InterceptorFlow;
using config::Permission;

// Empty or white space only.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

struct PermissionPolicy {
  KeBoxTree<bool> allow;
  KeBoxTree<bool> deny;
};

// The properties of one subject entry as lists, a missing list as the single Wildcard.
template <class T, class Configured, class Convert>
std::vector<SubjectProperty<T>> properties(const std::optional<Configured>& configured, Convert convert) {
  std::vector<SubjectProperty<T>> out;
  if (!configured) {
    out.push_back(SubjectProperty<T>::wildcard());
    return out;
  }
  for (const auto& value : *configured) out.push_back(SubjectProperty<T>::of(convert(value)));
  return out;
}

// Subjects by value, ids from 1 in order of first sight.
class SubjectMapBuilder {
 public:
  std::size_t insert_or_get(Subject subject) {
    for (const SubjectEntry& entry : entries_) {
      if (entry.subject == subject) return entry.id;
    }
    entries_.push_back(SubjectEntry{std::move(subject), entries_.size() + 1});
    return entries_.back().id;
  }
  SubjectStore build() && { return std::move(entries_); }

 private:
  SubjectStore entries_;
};

struct ExpandedRule {
  std::size_t subject;
  std::string key_expr;
  AclMessage message;
  Permission permission;
  InterceptorFlow flow;
};

}  // namespace detail::policy

struct PolicyEnforcer::FlowPolicy {
  // [flow][message kind].
  std::array<std::array<detail::policy::PermissionPolicy, detail::policy::kMessageKinds>, 2> actions;

  detail::policy::PermissionPolicy& of(config::InterceptorFlow flow, config::AclMessage message) {
    return actions[static_cast<std::size_t>(flow)][static_cast<std::size_t>(message)];
  }
  const detail::policy::PermissionPolicy& of(config::InterceptorFlow flow, config::AclMessage message) const {
    return actions[static_cast<std::size_t>(flow)][static_cast<std::size_t>(message)];
  }
};

std::string SubjectQuery::to_string() const {
  std::vector<std::string> parts;
  if (interface) parts.push_back(fmt::format("{}", config::Interface{*interface}));
  if (cert_common_name) parts.push_back(fmt::format("{}", config::CertCommonName{*cert_common_name}));
  if (username) parts.push_back(fmt::format("{}", config::Username{*username}));
  if (link_protocol) parts.push_back(fmt::format("{}", *link_protocol));
  if (qid) parts.push_back(fmt::format("{}", *qid));
  return fmt::format("{}", fmt::join(parts, "+"));
}

bool Subject::matches(const SubjectQuery& query) const {
  return interface.matches(query.interface) && cert_common_name.matches(query.cert_common_name) &&
         username.matches(query.username) && link_protocol.matches(query.link_protocol) && qid.matches(query.qid);
}

PolicyEnforcer::PolicyEnforcer() : default_permission_(config::Permission::Deny) {}
PolicyEnforcer::~PolicyEnforcer() = default;
PolicyEnforcer::PolicyEnforcer(PolicyEnforcer&&) noexcept = default;
PolicyEnforcer& PolicyEnforcer::operator=(PolicyEnforcer&&) noexcept = default;

QResult<void> PolicyEnforcer::init(const config::AclConfig& config) {
  namespace dp = detail::policy;
  using config::InterceptorFlow;
  using config::Permission;
  default_permission_ = config.default_permission;
  if (!config.enabled) return {};
  if (!config.rules || !config.subjects || !config.policies) {
    return std::unexpected(QERR("All ACL rules/subjects/policies config lists must be provided"));
  }
  if (config.rules->empty() || config.subjects->empty() || config.policies->empty()) {
    if (config.rules->empty()) QLOG(warn, dp::kTarget, "Access control rules list is empty in config file");
    if (config.subjects->empty()) QLOG(warn, dp::kTarget, "Access control subjects list is empty in config file");
    if (config.policies->empty()) QLOG(warn, dp::kTarget, "Access control policies list is empty in config file");
    if (default_permission_ == Permission::Deny) ingress_enabled_ = egress_enabled_ = true;
    return {};
  }

  // Rules, with both flows where none is set.
  std::vector<config::AclConfigRule> rules = *config.rules;
  for (config::AclConfigRule& rule : rules) {
    if (dp::blank(rule.id)) return std::unexpected(QERR("Found empty rule id in rules list"));
    if (!rule.flows) {
      QLOG(warn, dp::kTarget, "Rule '{}' flows list is not set. Setting it to both Ingress and Egress", rule.id);
      rule.flows.emplace(InterceptorFlow::Ingress);
      rule.flows->push_back(InterceptorFlow::Egress);
    }
  }
  for (const config::AclConfigSubjects& subject : *config.subjects) {
    if (dp::blank(subject.id)) return std::unexpected(QERR("Found empty subject id in subjects list"));
  }
  std::map<std::string, const config::AclConfigRule*> rule_map;
  for (const config::AclConfigRule& rule : rules) {
    if (!rule_map.emplace(rule.id, &rule).second) {
      return std::unexpected(QERR("Rule id must be unique: id '{}' is repeated", rule.id));
    }
  }

  // Subjects: the product of their property lists, each combination under one id.
  dp::SubjectMapBuilder builder;
  std::map<std::string, std::vector<std::size_t>> subject_id_map;
  for (const config::AclConfigSubjects& entry : *config.subjects) {
    if (subject_id_map.contains(entry.id)) {
      return std::unexpected(QERR("Subject id must be unique: id '{}' is repeated", entry.id));
    }
    auto any_blank = [](const auto& list) {
      return list && std::any_of(list->begin(), list->end(), [](const auto& v) { return dp::blank(v.name); });
    };
    if (any_blank(entry.interfaces)) {
      return std::unexpected(QERR("Found empty interface value in subject '{}'", entry.id));
    }
    if (any_blank(entry.cert_common_names)) {
      return std::unexpected(QERR("Found empty cert_common_name value in subject '{}'", entry.id));
    }
    if (any_blank(entry.usernames)) {
      return std::unexpected(QERR("Found empty username value in subject '{}'", entry.id));
    }
    if (entry.qids && !entry.usernames && !entry.cert_common_names) {
      // A node id is the peer's own claim in the handshake: it proves nothing by itself.
      QLOG(warn, dp::kTarget,
           "node ids are not authenticated; pair them with usernames or certificate names (subject '{}')", entry.id);
    }
    auto name = [](const auto& v) { return v.name; };
    const auto interfaces = dp::properties<std::string>(entry.interfaces, name);
    const auto certs = dp::properties<std::string>(entry.cert_common_names, name);
    const auto users = dp::properties<std::string>(entry.usernames, name);
    const auto links = dp::properties<config::InterceptorLink>(entry.link_protocols, [](auto l) { return l; });
    const auto qids = dp::properties<protocol::QurelIdProto>(entry.qids, [](const auto& q) { return q.id; });
    std::vector<std::size_t>& ids = subject_id_map[entry.id];
    for (const auto& i : interfaces) {
      for (const auto& c : certs) {
        for (const auto& u : users) {
          for (const auto& l : links) {
            for (const auto& q : qids) ids.push_back(builder.insert_or_get(Subject{i, c, u, l, q}));
          }
        }
      }
    }
  }

  // Policies: one expanded rule per subject id, flow, message kind and key expression.
  std::vector<dp::ExpandedRule> expanded;
  std::set<std::string> policy_ids;
  for (std::size_t number = 0; number < config.policies->size(); ++number) {
    const config::AclConfigPolicyEntry& policy = (*config.policies)[number];
    if (policy.id && !policy_ids.insert(*policy.id).second) {
      return std::unexpected(QERR("Policy id must be unique: id '{}' is repeated", *policy.id));
    }
    if (policy.rules.empty() || policy.subjects.empty()) {
      return std::unexpected(QERR("Policy #{} is malformed: empty subjects or rules list", number));
    }
    for (const std::string& subject : policy.subjects) {
      if (dp::blank(subject)) return std::unexpected(QERR("Found empty subject id in policy #{}", number));
      if (!subject_id_map.contains(subject)) {
        return std::unexpected(QERR("Subject '{}' in policy #{} does not exist in subjects list", subject, number));
      }
    }
    for (const std::string& rule_id : policy.rules) {
      if (dp::blank(rule_id)) return std::unexpected(QERR("Found empty rule id in policy #{}", number));
      auto rule = rule_map.find(rule_id);
      if (rule == rule_map.end()) {
        return std::unexpected(QERR("Rule '{}' in policy #{} does not exist in rules list", rule_id, number));
      }
      const config::AclConfigRule& r = *rule->second;
      QUREL_ASSERT(r.flows.has_value(), "flows list should be defined in rule");
      for (const std::string& subject : policy.subjects) {
        auto ids = subject_id_map.find(subject);
        QUREL_ASSERT(ids != subject_id_map.end(), "config subject id should exist in subject_id_map");
        for (std::size_t id : ids->second) {
          for (InterceptorFlow flow : *r.flows) {
            for (config::AclMessage message : r.messages) {
              for (const OwnedKeyExpr& key : r.key_exprs) {
                expanded.push_back(dp::ExpandedRule{id, std::string(key.as_str()), message, r.permission, flow});
              }
            }
          }
        }
      }
    }
  }

  std::unordered_map<std::size_t, std::unique_ptr<FlowPolicy>> policy_map;
  for (const dp::ExpandedRule& rule : expanded) {
    std::unique_ptr<FlowPolicy>& flows = policy_map[rule.subject];
    if (!flows) flows = std::make_unique<FlowPolicy>();
    dp::PermissionPolicy& trees = flows->of(rule.flow, rule.message);
    (rule.permission == Permission::Allow ? trees.allow : trees.deny)
        .insert(keyexpr::from_str_unchecked(rule.key_expr), true);
    if (default_permission_ == Permission::Deny) {
      ingress_enabled_ = egress_enabled_ = true;
    } else if (rule.flow == InterceptorFlow::Ingress) {
      ingress_enabled_ = true;
    } else {
      egress_enabled_ = true;
    }
  }
  policy_map_ = std::move(policy_map);
  store_ = std::move(builder).build();
  return {};
}

config::Permission PolicyEnforcer::policy_decision_point(std::size_t subject, config::InterceptorFlow flow,
                                                         config::AclMessage message, qurel::keyexpr key_expr) const {
  using config::Permission;
  auto found = policy_map_.find(subject);
  if (found == policy_map_.end()) return default_permission_;
  const detail::policy::PermissionPolicy& trees = found->second->of(flow, message);
  auto weighted = [&](const KeBoxTree<bool>& tree) {
    bool any = false;
    tree.visit_including(key_expr, [&](const auto& node) {
      if (node.weight()) any = true;
      return !any;
    });
    return any;
  };
  if (weighted(trees.deny)) return Permission::Deny;
  if (default_permission_ == Permission::Allow) return Permission::Allow;
  return weighted(trees.allow) ? Permission::Allow : Permission::Deny;
}

}  // namespace qurel::net::routing::interceptor
