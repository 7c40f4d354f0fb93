// ShmContext: a transport manager's shared memory, when the configuration enables it: the
// reader of partners' references (over the client storage given to the runtime, else
// GLOBAL_CLIENT_STORAGE), the handshake's own auth segment listing the storage's protocols,
// and, when the large-message optimisation is on, the lazily created provider. It lives as
// long as its manager; transports keep shared references to the parts they use:
//  UnicastTransportShmContext   — a unicast transport that negotiated shared memory;
//  MulticastTransportShmContext — a multicast transport (its provider is never used to copy).
// Thread safety: immutable after creation; its parts are safe to share between threads.
#pragma once

#include <qurel/result/result.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <memory>
#include <optional>

namespace qurel::config {
struct ShmConf;
}

namespace qurel::shm {
class ShmClientStorage;
class ShmReader;
}  // namespace qurel::shm

namespace qurel::transport {

class AuthUnicast;
class LazyShmProvider;

class ShmContext {
 public:
  // Nothing when `conf` disables shared memory (`clients` is then released). Errors: the
  // auth segment cannot be created (the manager's build fails with it).
  static QResult<std::optional<ShmContext>> create(const config::ShmConf& conf,
                                                   std::shared_ptr<qurel::shm::ShmClientStorage> clients);

  ShmContext(ShmContext&&) noexcept;
  ShmContext& operator=(ShmContext&&) noexcept;
  ~ShmContext();

  const std::shared_ptr<const qurel::shm::ShmReader>& reader() const { return reader_; }
  const AuthUnicast& auth() const { return *auth_; }
  // Null without the large-message optimisation.
  const std::shared_ptr<LazyShmProvider>& provider() const { return provider_; }

 private:
  ShmContext(std::shared_ptr<const qurel::shm::ShmReader> reader, std::unique_ptr<AuthUnicast> auth,
             std::shared_ptr<LazyShmProvider> provider);

  std::shared_ptr<const qurel::shm::ShmReader> reader_;
  std::unique_ptr<AuthUnicast> auth_;
  std::shared_ptr<LazyShmProvider> provider_;
};

struct UnicastTransportShmContext {
  std::shared_ptr<const qurel::shm::ShmReader> reader;
  TransportShmConfig partner;
  std::shared_ptr<LazyShmProvider> provider;
};

struct MulticastTransportShmContext {
  std::shared_ptr<const qurel::shm::ShmReader> reader;
  std::shared_ptr<LazyShmProvider> provider;
};

}  // namespace qurel::transport
