#include <qurel/api/cancellation.hpp>

#include <qurel/log/log.hpp>
#include <qurel/sync/mutex.hpp>

#include <map>
#include <utility>

namespace qurel {

namespace {

constexpr std::string_view kCancellationLog = "qurel::api::cancellation";

struct OnCancelHandlers {
  std::map<std::size_t, CancellationToken::OnCancelHandler> handlers;
  std::size_t next_id = 0;
};

}  // namespace

struct CancellationToken::Shared {
  // Absent once cancelled.
  sync::Mutex<std::optional<OnCancelHandlers>> on_cancel_handlers{OnCancelHandlers{}};
  SyncGroup sync_group;
  // Set once by the first cancel().
  sync::Mutex<std::optional<QResult<void>>> cancel_result;
};

CancellationToken::CancellationToken() : shared_(std::make_shared<Shared>()) {}

std::variant<std::size_t, CancellationToken::OnCancelHandler> CancellationToken::add_on_cancel_handler_inner(
    OnCancelHandler handler) const {
  auto guard = shared_->on_cancel_handlers.lock();
  if (!guard->has_value()) return handler;
  OnCancelHandlers& table = **guard;
  const std::size_t id = table.next_id++;
  table.handlers.insert_or_assign(id, std::move(handler));
  return id;
}

bool CancellationToken::remove_on_cancel_handler(std::size_t id) const {
  OnCancelHandler removed;
  auto guard = shared_->on_cancel_handlers.lock();
  if (!guard->has_value()) return false;
  auto it = (*guard)->handlers.find(id);
  if (it == (*guard)->handlers.end()) return false;
  // Dropped after the lock: a handler's captures may release what takes it again.
  removed = std::move(it->second);
  (*guard)->handlers.erase(it);
  return true;
}

std::optional<SyncGroupNotifier> CancellationToken::notifier() const { return shared_->sync_group.notifier(); }

bool CancellationToken::is_cancelled() const { return !shared_->on_cancel_handlers.lock()->has_value(); }

QResult<void> CancellationToken::cancel() const {
  std::optional<OnCancelHandlers> taken;
  {
    auto guard = shared_->on_cancel_handlers.lock();
    taken = std::exchange(*guard, std::nullopt);
  }
  if (taken) {
    QResult<void> outcome;
    for (auto& [id, handler] : taken->handlers) {
      QResult<void> done = handler();
      if (done) continue;
      if (outcome) {
        outcome = std::unexpected(std::move(done.error()));
      } else {
        QLOG(warn, kCancellationLog, "error={}", done.error());
      }
    }
    // The handlers' captures go before the wait: they may hold what the wait waits for.
    taken.reset();
    auto result = shared_->cancel_result.lock();
    if (!result->has_value()) *result = std::move(outcome);
  }
  shared_->sync_group.wait();
  auto result = shared_->cancel_result.lock();
  return result->has_value() ? **result : QResult<void>{};
}

}  // namespace qurel
