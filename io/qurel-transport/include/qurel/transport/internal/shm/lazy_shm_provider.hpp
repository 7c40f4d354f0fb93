// LazyShmProvider: the shared-memory provider of a transport manager, created on first need.
// The first try_get_provider() starts the creation on a blocking thread of the "app" pool and
// answers "not yet"; later calls pick the result up without waiting: the provider, or, after a
// failed creation (logged once at error level), "unavailable" for good. Until then payloads
// go out as bytes.
// Thread safety: try_get_provider() from any thread; the state's mutex is held only for the
// state step, never across the creation.
#pragma once

#include <qurel/sync/raw_mutex.hpp>
#include <qurel/transport/shm_provider_lookup.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

namespace qurel::shm {
class ShmProvider;
}

namespace qurel::transport {

namespace detail {
struct ProviderSlot;
}


// The provider's creation: not started (with the pool size), starting (the slot the blocking
// task fills), ready, or failed (final).
struct ProviderNotStarted {
  std::size_t pool_size;
};
struct ProviderStarting {
  std::shared_ptr<detail::ProviderSlot> slot;
};
struct ProviderFailed {};
using ProviderInitStateInner =
    std::variant<ProviderNotStarted, ProviderStarting, std::shared_ptr<qurel::shm::ShmProvider>, ProviderFailed>;

class LazyShmProvider {
 public:
  // Payload slices of at least `message_size_threshold` bytes are copied into buffers of a
  // provider over a data segment of `pool_size` bytes.
  LazyShmProvider(std::size_t pool_size, std::size_t message_size_threshold)
      : state_(ProviderNotStarted{pool_size}), message_size_threshold_(message_size_threshold) {}
  LazyShmProvider(const LazyShmProvider&) = delete;
  LazyShmProvider& operator=(const LazyShmProvider&) = delete;

  // Never waits.
  ProviderLookup try_get_provider();

  std::size_t message_size_threshold() const { return message_size_threshold_; }

 private:
  sync::RawMutex mutex_;
  ProviderInitStateInner state_ QUREL_GUARDED_BY(mutex_);
  // Constant after construction.
  const std::size_t message_size_threshold_;
};

}  // namespace qurel::transport
