// Namespace and ENamespace: the two adapters between a local session and its routing face when
// the node is configured with a namespace (a key expression without wildcards under which all
// its sessions live).
//  - Namespace wraps the session's face (what the session sends): the namespace is put in front
//    of the key expressions, so routing sees full keys. An expression with a non-zero scope is
//    left as it is: the namespace travels in the declaration of that scope.
//  - ENamespace wraps the session's receiving side (what routing delivers): the namespace is
//    taken off, and every message whose key lies outside it, or is the namespace itself, is
//    withheld (the operation answers false). It remembers what it withheld (the expression ids
//    routing declared for keys outside, with their text, and the subscriber, queryable, token
//    and interest ids) so that the matching undeclarations, Finals and messages relative to
//    those ids are withheld or resolved too: the session never sees the undeclaration of
//    something whose declaration it did not see.
// Transport faces are never wrapped.
// Thread safety: Namespace holds no state of its own. ENamespace may be called from several
// threads at once; each of its five tables has its own lock, taken only around its own lookup,
// insertion or removal, never two at a time.
#pragma once

#include <qurel/keyexpr/owned_nonwild_keyexpr.hpp>
#include <qurel/net/primitives/e_primitives.hpp>
#include <qurel/net/primitives/primitives.hpp>
#include <qurel/sync/rw_lock.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qurel::net::routing {

class Face;

class Namespace final : public primitives::Primitives {
 public:
  Namespace(OwnedNonWildKeyExpr ns, std::shared_ptr<Face> face);

  void send_interest(message::Interest& msg) override;
  void send_declare(message::Declare& msg) override;
  void send_push_consume(message::Push& msg, protocol::Reliability reliability, bool consume) override;
  void send_push(message::Push& msg, protocol::Reliability reliability) override;
  void send_request(message::Request& msg) override;
  void send_response(message::Response& msg) override;
  // Unchanged to the face.
  void send_response_final(message::ResponseFinal& msg) override;
  void send_close() override;

  const std::shared_ptr<Face>& face() const { return face_; }

 private:
  // Puts the namespace in front of `expr` unless its scope is non-zero.
  void add_namespace(message::WireExpr& expr) const;

  const OwnedNonWildKeyExpr namespace_;
  const std::shared_ptr<Face> face_;
};

class ENamespace final : public primitives::EPrimitives {
 public:
  ENamespace(OwnedNonWildKeyExpr ns, std::shared_ptr<primitives::EPrimitives> primitives);

  bool send_interest(RoutingContext<message::Interest>& ctx) override;
  bool send_declare(RoutingContext<message::Declare>& ctx) override;
  bool send_push(message::Push& msg, protocol::Reliability reliability) override;
  bool send_request(message::Request& msg) override;
  bool send_response(message::Response& msg) override;
  // Passed unchanged.
  bool send_response_final(message::ResponseFinal& msg) override;

 private:
  template <class Id>
  using IdSet = sync::RwLock<std::unordered_set<Id>>;

  // Takes the namespace off `expr`; false when the message is to be withheld. `declared_id` is
  // the id a DeclareKeyExpr declares for `expr`.
  bool strip_namespace(message::WireExpr& expr, std::optional<message::ExprId> declared_id = std::nullopt);
  // A declaration of an entity: passed with the namespace taken off, or withheld and its id
  // remembered in `rejected`.
  template <class Id>
  bool declare_entity(RoutingContext<message::Declare>& ctx, message::WireExpr& expr, Id id, IdSet<Id>& rejected);
  // An undeclaration: withheld when its id was remembered (and then forgotten).
  template <class Id>
  bool undeclare_entity(RoutingContext<message::Declare>& ctx, Id id, IdSet<Id>& rejected);

  const OwnedNonWildKeyExpr namespace_;
  const std::shared_ptr<primitives::EPrimitives> primitives_;
  sync::RwLock<std::unordered_map<message::ExprId, std::string>> rejected_expr_ids_;
  IdSet<message::EntityId> rejected_subscribers_;
  IdSet<message::EntityId> rejected_queryables_;
  IdSet<message::EntityId> rejected_tokens_;
  IdSet<message::InterestId> rejected_interests_;
};

}  // namespace qurel::net::routing
