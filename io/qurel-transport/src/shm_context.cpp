#include <qurel/config/sections/transport.hpp>
#include <qurel/shm/shm_reader.hpp>
#include <qurel/transport/internal/shm/auth_segment.hpp>
#include <qurel/transport/internal/shm/lazy_shm_provider.hpp>
#include <qurel/transport/internal/shm_context.hpp>

namespace qurel::transport {

QResult<std::optional<ShmContext>> ShmContext::create(const config::ShmConf& conf,
                                                      std::shared_ptr<qurel::shm::ShmClientStorage> clients) {
  if (!conf.enabled) {
    return std::optional<ShmContext>();
  }
  std::shared_ptr<LazyShmProvider> provider;
  if (const auto& opt = conf.transport_optimization; opt.enabled) {
    provider = std::make_shared<LazyShmProvider>(opt.pool_size, opt.message_size_threshold);
  }
  if (!clients) {
    auto global = QTRY(qurel::shm::global_client_storage().use());
    clients = *global;
  }
  const auto protocols = clients->supported_protocols();
  auto auth = QTRY(AuthUnicast::create(protocols));
  return std::optional<ShmContext>(ShmContext(std::make_shared<const qurel::shm::ShmReader>(std::move(clients)),
                                              std::make_unique<AuthUnicast>(std::move(auth)), std::move(provider)));
}

ShmContext::ShmContext(std::shared_ptr<const qurel::shm::ShmReader> reader, std::unique_ptr<AuthUnicast> auth,
                       std::shared_ptr<LazyShmProvider> provider)
    : reader_(std::move(reader)), auth_(std::move(auth)), provider_(std::move(provider)) {}

ShmContext::ShmContext(ShmContext&&) noexcept = default;
ShmContext& ShmContext::operator=(ShmContext&&) noexcept = default;
ShmContext::~ShmContext() = default;

}  // namespace qurel::transport
