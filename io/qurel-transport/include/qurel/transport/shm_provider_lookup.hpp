// ProviderLookup: what asking a transport manager's lazily created shared-memory provider
// gives, without waiting: not yet available (its creation is under way), the provider, or
// unavailable for good (its creation failed).
// Thread safety: plain values.
#pragma once

#include <memory>
#include <variant>

namespace qurel::shm {
class ShmProvider;
}  // namespace qurel::shm

namespace qurel::transport {

struct ProviderNotYetAvailable {};
struct ProviderUnavailable {};
using ProviderLookup = std::variant<ProviderNotYetAvailable, std::shared_ptr<qurel::shm::ShmProvider>, ProviderUnavailable>;

}  // namespace qurel::transport
