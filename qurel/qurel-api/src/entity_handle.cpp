#include <qurel/api/entity_handle.hpp>

#include <utility>

namespace qurel {

EntityHandle::EntityHandle(EntityHandle&& other) noexcept
    : session_(std::exchange(other.session_, std::nullopt)),
      id_(other.id_),
      key_expr_(other.key_expr_),
      undeclare_on_drop_(std::exchange(other.undeclare_on_drop_, false)),
      callback_sync_group_(other.callback_sync_group_),
      kind_(other.kind_) {}

EntityHandle& EntityHandle::operator=(EntityHandle&& other) noexcept {
  if (this != &other) {
    drop();
    session_ = std::exchange(other.session_, std::nullopt);
    id_ = other.id_;
    key_expr_ = other.key_expr_;
    undeclare_on_drop_ = std::exchange(other.undeclare_on_drop_, false);
    callback_sync_group_ = other.callback_sync_group_;
    kind_ = other.kind_;
  }
  return *this;
}

EntityHandle::~EntityHandle() { drop(); }

void EntityHandle::drop() {
  if (!session_ || !std::exchange(undeclare_on_drop_, false)) return;
  QResult<void> done = kind_->undeclare(*session_, id_);
  if (!done) kind_->report_drop_failure(done.error());
}

QResult<void> EntityHandle::undeclare_now() {
  undeclare_on_drop_ = false;
  if (!session_) return {};
  return kind_->undeclare(*session_, id_);
}

QResult<void> EntityHandle::undeclare_and_wait() {
  QResult<void> done = undeclare_now();
  if (done) callback_sync_group_.wait();
  return done;
}

}  // namespace qurel
