// The access-control interceptor: AclEnforcer, the factory made from an initialised
// PolicyEnforcer, classifies each new unicast transport once into the configured subjects it
// matches (user name, certificate common names, link protocols, interfaces, node id) and
// gives its face an IngressAclEnforcer and/or an EgressAclEnforcer. They decide each filtered
// message (puts, deletes, queries, replies, subscriber, queryable and token declarations,
// token interests) on its full key expression: Allow when any of the transport's subjects is
// allowed, else Deny; without subject, the default permission. Decisions are cached per key
// expression through the chain. What cannot be filtered passes (ResponseFinal, key-expression
// declarations, DeclareFinal, OAM, interests without the tokens option).
// Fail closed: a transport that closes while it is classified gets enforcers that deny every
// filtered message; under default Deny, multicast groups and peers get enforcers without
// subject, so the default applies to them too.
// Thread safety: factories and enforcers only read immutable state.
#pragma once

#include <qurel/net/routing/interceptor_slot.hpp>
#include <qurel/net/routing/internal/interceptor/access_control/policy.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/result/result.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qurel::config {
struct AclConfig;
}  // namespace qurel::config

namespace qurel::net::routing::interceptor {

// One subject a transport matched: its id and the text form of the query that matched it.
struct AuthSubject {
  std::size_t id = 0;
  std::string name;
  friend bool operator==(const AuthSubject&, const AuthSubject&) = default;
};

// No factory when access control is disabled; one AclEnforcer otherwise. Error: "Access
// control not enabled due to: {}" with the policy's validation error.
QResult<InterceptorFactories> acl_interceptor_factories(const config::AclConfig& config);

class AclEnforcer final : public InterceptorFactoryTrait {
 public:
  explicit AclEnforcer(std::shared_ptr<const PolicyEnforcer> policy) : policy_(std::move(policy)) {}

  const std::shared_ptr<const PolicyEnforcer>& policy() const { return policy_; }

  // The subjects `transport` matches, or an error when it closed while being classified.
  QResult<std::vector<AuthSubject>> classify(const transport::TransportUnicast& transport) const;

  std::pair<Interceptor, Interceptor> new_transport_unicast(const transport::TransportUnicast& transport) override;
  Interceptor new_transport_multicast(const transport::TransportMulticast& transport) override;
  Interceptor new_peer_multicast(const transport::TransportMulticast& transport) override;

 private:
  std::shared_ptr<const PolicyEnforcer> policy_;
};

}  // namespace qurel::net::routing::interceptor
