// Publisher: a declared sender on one key expression with fixed QoS. Its key travels under a
// short expression id of this session, and routing is told (one interest shared by the
// publishers of one key, or of one configured aggregate) that the session wants the key's
// declarations. Dropping it undeclares it (a failure is logged, never thrown);
// std::move(pub).undeclare().wait() does so explicitly. A publisher does not keep its session
// open: once the last Session handle went, undeclaring does nothing.
// Thread safety: a publisher may be used from any thread.
#pragma once

#include <qurel/api/bytes.hpp>
#include <qurel/api/encoding.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/publication.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/sync_group.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace qurel {

class PublisherUndeclaration;
// qurel/api/matching.hpp: what a matching listener needs stays out of this header.
class MatchingListenerBuilder;
struct MatchingListenerIds;

class Publisher {
 public:
  Publisher(WeakSession session, std::uint32_t id, KeyExpr key_expr, const PublisherBuilder& qos);
  Publisher(Publisher&& other) noexcept;
  Publisher& operator=(Publisher&& other) noexcept;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  ~Publisher();

  std::uint32_t id() const { return id_; }
  // None once moved from.
  const std::optional<WeakSession>& session() const { return session_; }
  // The key, carrying its wire declaration.
  const KeyExpr& key_expr() const { return key_expr_; }
  const Encoding& encoding() const { return encoding_; }
  CongestionControl congestion_control() const { return congestion_control_; }
  Priority priority() const { return priority_; }
  bool express() const { return express_; }
  Reliability reliability() const { return reliability_; }
  Locality destination() const { return destination_; }

  // A put with this publisher's key, encoding and QoS (no overwrite lookup: it was applied at
  // declaration).
  PublicationBuilder<const Publisher*, PublicationBuilderPut> put(QBytes payload) const;

  // A listener of whether any subscriber matches this publisher's key within its destination
  // (qurel/api/matching.hpp).
  MatchingListenerBuilder matching_listener() const;

  PublisherUndeclaration undeclare() &&;

  // Undeclares (once): its matching listeners first, then the publisher; the first error is
  // returned (the listeners not yet undeclared then stay declared, and so does the
  // publisher). Errors: EntityNotFound ("Unable to find MatchingListener", "Unable to find
  // publisher"). A closed session is not an error.
  QResult<void> undeclare_impl();

  // The ids of its declared matching listeners.
  const std::shared_ptr<MatchingListenerIds>& matching_listeners() const { return matching_listeners_; }

 private:
  friend class PublisherUndeclaration;

  std::optional<WeakSession> session_;  // none once moved from
  std::uint32_t id_ = 0;
  KeyExpr key_expr_;
  Encoding encoding_;
  CongestionControl congestion_control_;
  Priority priority_;
  bool express_;
  Reliability reliability_;
  Locality destination_;
  std::shared_ptr<MatchingListenerIds> matching_listeners_;
  SyncGroup callback_sync_group_;
  bool undeclare_on_drop_ = true;
};

class PublisherUndeclaration {
 public:
  explicit PublisherUndeclaration(Publisher publisher) : publisher_(std::move(publisher)) {}
  // Once undeclared, also wait until the publisher's callbacks are released.
  PublisherUndeclaration wait_callbacks(bool wait) && {
    wait_callbacks_ = wait;
    return std::move(*this);
  }
  // Errors: as Publisher::undeclare_impl.
  QResult<void> wait() &&;

 private:
  Publisher publisher_;
  bool wait_callbacks_ = false;
};

template <>
QResult<void> PublicationBuilder<const Publisher*, PublicationBuilderPut>::wait() &&;

}  // namespace qurel
