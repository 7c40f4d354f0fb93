#include <qurel/log/log.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/shm/shm_provider.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/transport/internal/shm/lazy_shm_provider.hpp>

#include <optional>

namespace qurel::transport {

namespace detail {

// The one-slot channel from the creating task: empty until it delivers a provider or its
// absence.
struct ProviderSlot {
  sync::RawMutex mutex;
  std::optional<std::shared_ptr<qurel::shm::ShmProvider>> delivered QUREL_GUARDED_BY(mutex);  // nullptr: failed
};

}  // namespace detail

namespace {

QResult<std::shared_ptr<qurel::shm::ShmProvider>> create_provider(std::size_t pool_size) {
  auto layout = qurel::shm::MemoryLayout::try_from(pool_size);
  if (!layout) {
    return std::unexpected(QError::of(layout.error()));
  }
  auto backend = QTRY(qurel::shm::PosixShmProviderBackend::create(*layout));
  return qurel::shm::ShmProvider::create(std::move(backend));
}

}  // namespace

ProviderLookup LazyShmProvider::try_get_provider() {
  sync::MutexLock lock(mutex_);
  if (auto* ready = std::get_if<std::shared_ptr<qurel::shm::ShmProvider>>(&state_)) {
    return *ready;
  }
  if (std::holds_alternative<ProviderFailed>(state_)) {
    return ProviderUnavailable{};
  }
  if (auto* not_started = std::get_if<ProviderNotStarted>(&state_)) {
    auto slot = std::make_shared<detail::ProviderSlot>();
    // Not awaited: a later call picks the result up. The handle is dropped, the task runs on.
    (void)runtime::spawn_blocking(runtime::QRuntime::App, [slot, pool_size = not_started->pool_size] {
      auto made = create_provider(pool_size);
      if (!made) {
        QLOG(error, "qurel_transport::shm", "Error creating lazy ShmProvider: {}", made.error());
      }
      sync::MutexLock delivered(slot->mutex);
      slot->delivered = made ? std::move(*made) : nullptr;
    });
    state_ = ProviderStarting{std::move(slot)};
    return ProviderNotYetAvailable{};
  }
  auto& slot = *std::get<ProviderStarting>(state_).slot;
  std::optional<std::shared_ptr<qurel::shm::ShmProvider>> delivered;
  {
    sync::MutexLock taken(slot.mutex);
    delivered = slot.delivered;
  }
  if (!delivered) {
    return ProviderNotYetAvailable{};
  }
  if (*delivered == nullptr) {
    state_ = ProviderFailed{};
    return ProviderUnavailable{};
  }
  auto provider = std::move(*delivered);
  state_ = provider;
  return provider;
}

}  // namespace qurel::transport
