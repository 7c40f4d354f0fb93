#include <velko/core/internal/global_time_syncs.hpp>

#include "time_sync_state.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace velko::core {

namespace detail::global_time_syncs {

std::atomic<internal::GlobalTimeSyncs*> process{nullptr};

}  // namespace detail::global_time_syncs

namespace internal {

GlobalTimeSyncs* GlobalTimeSyncs::process() {
  return detail::global_time_syncs::process.load(std::memory_order_acquire);
}

GlobalTimeSyncs& GlobalTimeSyncs::installed() {
  static std::once_flag once;
  // Never destroyed: the fabric clock is read until the process ends, from any thread.
  std::call_once(once, [] { detail::global_time_syncs::process.store(new GlobalTimeSyncs, std::memory_order_release); });
  return *process();
}

void GlobalTimeSyncs::install_registration(GlobalTimeSyncRegistration entry) {
  const std::shared_ptr<const void> token = entry.token.lock();
  auto entries = entries_.lock();
  std::erase_if(*entries, [&](const GlobalTimeSyncRegistration& e) {
    const auto live = e.token.lock();
    return !live || live == token;
  });
  entries->push_back(std::move(entry));
}

void GlobalTimeSyncs::install(const TimeSync& sync) {
  install_registration(GlobalTimeSyncRegistration{sync.state_->registry_token, sync.state_});
}

GlobalTimeSyncGuard GlobalTimeSyncs::install_unsynchronized() {
  std::shared_ptr<const void> token = std::make_shared<const char>('\0');
  install_registration(GlobalTimeSyncRegistration{token, std::nullopt});
  return GlobalTimeSyncGuard(std::move(token));
}

std::optional<TimeSync> GlobalTimeSyncs::current() {
  std::shared_ptr<detail::TimeSyncState> state;
  {
    auto entries = entries_.lock();
    while (!entries->empty() && entries->back().token.expired()) entries->pop_back();
    if (entries->empty() || !entries->back().sync) return std::nullopt;
    state = entries->back().sync->lock();  // none while that time sync is being released
  }
  if (!state) return std::nullopt;
  return TimeSync(std::move(state));
}

std::size_t GlobalTimeSyncs::size() { return entries_.lock()->size(); }

}  // namespace internal

void TimeSync::install_global() const { internal::GlobalTimeSyncs::installed().install(*this); }

GlobalTimeSyncGuard GlobalTimeSyncGuard::install_unsynchronized() {
  return internal::GlobalTimeSyncs::installed().install_unsynchronized();
}

namespace time_sync {

std::optional<TimeSync> global_time_sync() {
  internal::GlobalTimeSyncs* registry = internal::GlobalTimeSyncs::process();
  if (registry == nullptr) return std::nullopt;
  return registry->current();
}

std::uint64_t fabric_now_us() {
  const auto current = global_time_sync();
  return current ? current->fabric_now_us() : local_us();
}

std::optional<std::uint64_t> fabric_now_us_if_synced() {
  const auto current = global_time_sync();
  if (!current || !current->synced()) return std::nullopt;
  return current->fabric_now_us();
}

bool synced() {
  const auto current = global_time_sync();
  return current && current->synced();
}

std::optional<TimeSyncHealth> health() {
  const auto current = global_time_sync();
  if (!current) return std::nullopt;
  return current->health();
}

}  // namespace time_sync
}  // namespace velko::core
