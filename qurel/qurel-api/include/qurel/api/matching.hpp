// Matching listeners: whether anything would receive what a publisher sends.
//  - MatchingStatus (one flag, `matching`) and MatchingStatusType (Subscribers, or Queryables
//    with the complete flag): the runtime's own types, re-exported.
//  - MatchingListenerBuilder (Publisher::matching_listener): watches the publisher's key with
//    its destination; wait() declares the listener. Its statuses arrive on a FIFO channel (256
//    by default): they alternate and start with matching, so a listener declared while nothing
//    matches reports nothing until something does.
//  - MatchingListener: the handle. Dropping it undeclares the listener (a failure is logged,
//    never thrown); undeclaring its publisher undeclares it too.
// Thread safety: handles are values; every operation may be called from any thread.
#pragma once

#include <qurel/api/handlers/fifo.hpp>
#include <qurel/api/key_expr.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/sync_group.hpp>
#include <qurel/net/routing/locality.hpp>
#include <qurel/net/runtime/info.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace qurel {

using net::Locality;
using net::runtime::MatchingStatus;
using net::runtime::MatchingStatusType;

// The ids of one publisher's matching listeners, shared by the publisher and its listeners.
struct MatchingListenerIds;

class MatchingListener {
 public:
  MatchingListener(WeakSession session, std::shared_ptr<MatchingListenerIds> publisher_listeners, std::uint32_t id,
                   FifoChannelHandler<MatchingStatus> handler, SyncGroup callback_sync_group);
  MatchingListener(MatchingListener&& other) noexcept;
  MatchingListener& operator=(MatchingListener&& other) noexcept;
  MatchingListener(const MatchingListener&) = delete;
  MatchingListener& operator=(const MatchingListener&) = delete;
  ~MatchingListener();

  std::uint32_t id() const { return id_; }
  // The statuses, in the order they were reported.
  const FifoChannelHandler<MatchingStatus>& handler() const { return handler_; }

 private:
  std::optional<WeakSession> session_;  // none once moved from
  std::shared_ptr<MatchingListenerIds> publisher_listeners_;
  std::uint32_t id_ = 0;
  bool undeclare_on_drop_ = true;
  FifoChannelHandler<MatchingStatus> handler_;
  SyncGroup callback_sync_group_;
};

class MatchingListenerBuilder {
 public:
  // `session` none: the publisher was moved from (resolving fails).
  MatchingListenerBuilder(std::optional<WeakSession> session, KeyExpr key_expr,
                          std::shared_ptr<MatchingListenerIds> publisher_listeners, Locality destination,
                          MatchingStatusType match_type, std::optional<SyncGroupNotifier> publisher_notifier);

  MatchingListenerBuilder with(FifoChannel channel) && {
    channel_ = channel;
    return std::move(*this);
  }

  // Declares the listener, reporting `true` at once when something matches already. Errors:
  // SessionClosedError.
  QResult<MatchingListener> wait() &&;

 private:
  std::optional<WeakSession> session_;
  KeyExpr key_expr_;
  std::shared_ptr<MatchingListenerIds> publisher_listeners_;
  Locality destination_;
  MatchingStatusType match_type_;
  std::optional<SyncGroupNotifier> publisher_notifier_;
  FifoChannel channel_;
};

}  // namespace qurel
