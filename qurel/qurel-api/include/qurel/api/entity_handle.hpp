// EntityHandle: what the handles of declared entities (subscribers, queryables) share: the
// session they live in, their id and key, and their undeclaration: on drop unless done
// explicitly (a drop-time failure is reported, never thrown), or explicitly, then optionally
// waiting until no copy of the entity's callback is left anywhere.
// Thread safety: a handle is a value; its operations may be called from any thread.
#pragma once

#include <qurel/api/key_expr.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/sync_group.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <optional>

namespace qurel {

// How one kind of entity is undeclared, and where a drop-time failure is logged.
struct EntityKind {
  QResult<void> (*undeclare)(const WeakSession& session, std::uint32_t id);
  void (*report_drop_failure)(const QError& error);
};

class EntityHandle {
 public:
  EntityHandle(WeakSession session, std::uint32_t id, KeyExpr key_expr, SyncGroup callback_sync_group,
               const EntityKind& kind)
      : session_(std::move(session)),
        id_(id),
        key_expr_(std::move(key_expr)),
        callback_sync_group_(std::move(callback_sync_group)),
        kind_(&kind) {}
  EntityHandle(EntityHandle&& other) noexcept;
  // Undeclares the entity this handle held (as its drop would), then takes `other`'s.
  EntityHandle& operator=(EntityHandle&& other) noexcept;
  EntityHandle(const EntityHandle&) = delete;
  EntityHandle& operator=(const EntityHandle&) = delete;
  ~EntityHandle();

  std::uint32_t id() const { return id_; }
  const KeyExpr& key_expr() const { return key_expr_; }

 protected:
  // Undeclares now (once); a moved-from handle succeeds doing nothing.
  QResult<void> undeclare_now();
  // The same, then (on success) waits until no copy of the callback is left anywhere.
  QResult<void> undeclare_and_wait();
  // The drop's undeclaration, unless done already. A handle whose own members must outlive it
  // (a FIFO channel that deliveries still reach) calls it first in its destructor.
  void drop();

 private:
  std::optional<WeakSession> session_;  // none once moved from
  std::uint32_t id_ = 0;
  KeyExpr key_expr_;
  bool undeclare_on_drop_ = true;
  SyncGroup callback_sync_group_;
  const EntityKind* kind_;
};

}  // namespace qurel
