// The transport manager's state behind its public handle (transport_manager.hpp): the
// builders' settings, the unicast state (pending accepts, link managers by key, the transport
// table, the multilink identity, the authentication), the multicast state (multicast/manager.hpp) and TransportManagerInner, which every
// copy of a manager shares: settings, state, the handshake generator behind its lock, the
// cookie cipher, the new-link channel and the task set.
// Lock order: the link-manager table and the transport table are never held together; the
// generator's lock is taken alone, for the draws of one step.
// Thread safety: the settings are immutable once built; each table sits behind its own
// asynchronous mutex; the receiver slot behind a plain mutex.
#pragma once

#include <qurel/config/sections/transport.hpp>
#include <qurel/crypto/block_cipher.hpp>
#include <qurel/crypto/chacha20_generator.hpp>
#include <qurel/links/link_manager_unicast_trait.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/sync/async_mutex.hpp>
#include <qurel/sync/raw_mutex.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/internal/shm_context.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/auth.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/multilink.hpp>
#include <qurel/transport/transport_manager.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "manager_config.hpp"
#include "multicast/manager.hpp"
#include "unicast/manager.hpp"
#include "unicast/pending_accepts.hpp"

namespace qurel::transport {

// Which link manager serves an endpoint: its protocol text as written and its locator's
// reliability, so that "quic" with and without "rel=0", or "udp" with and without "rel=1",
// get managers of their own.
struct LinkKey {
  std::string protocol;
  protocol::Reliability reliability = protocol::Reliability::Reliable;

  // Error: the locator inspector's (an unknown protocol, a "rel" other than "0" or "1").
  static QResult<LinkKey> from(const protocol::EndPoint& endpoint);
  friend bool operator==(const LinkKey&, const LinkKey&) = default;
};

struct LinkKeyHash {
  std::size_t operator()(const LinkKey& key) const noexcept;
};

using LinkManagerTable = std::unordered_map<LinkKey, links::LinkManagerUnicast, LinkKeyHash>;

struct TransportManagerStateUnicast {
  // Admitted incoming links whose handshake has not ended, in all and per source; made from
  // the settings when the manager starts.
  std::shared_ptr<PendingAccepts> incoming;
  std::shared_ptr<sync::AsyncMutex<LinkManagerTable>> protocols = std::make_shared<sync::AsyncMutex<LinkManagerTable>>();
  std::shared_ptr<TransportUnicastTable> transports = std::make_shared<TransportUnicastTable>();
  std::shared_ptr<const establishment::ext::MultiLink> multilink;
  establishment::ext::auth::Auth authenticator;
};

struct TransportManagerState {
  TransportManagerStateUnicast unicast;
  std::optional<ShmContext> shm_context;
  TransportManagerStateMulticast multicast{};
};

struct TransportManagerUnicastParts {
  TransportManagerConfigUnicast config;
  TransportManagerStateUnicast state;
};

struct TransportManagerBuilderUnicast::Values {
  TransportManagerConfigUnicast config;
  establishment::ext::auth::Auth authenticator;
  // How the multilink identity is made (tests make it fail).
  std::function<QResult<establishment::ext::MultiLink>(bool)> make_multilink = &establishment::ext::MultiLink::make;
};

struct TransportManagerBuilder::Values {
  // Every setting but the unicast and multicast parts, the protocols, the callback and the handler, which
  // build() fills in.
  TransportManagerConfig config;
  std::optional<std::vector<links::LinkKind>> protocols;
  config::ShmConf shm;
  std::shared_ptr<qurel::shm::ShmClientStorage> shm_reader;
  TransportManagerBuilderUnicast unicast;
  TransportManagerBuilderMulticast multicast;
  // How the shared-memory context is made (tests make it fail).
  std::function<QResult<std::optional<ShmContext>>(const config::ShmConf&, std::shared_ptr<qurel::shm::ShmClientStorage>)>
      make_shm_context = &ShmContext::create;
  // Whether the built manager takes its accepted links itself (tests that read the new-link
  // channel directly turn it off).
  bool accept_links = true;
};

struct TransportManagerInner {
  TransportManagerInner(std::shared_ptr<const TransportManagerConfig> config, TransportManagerState state,
                        crypto::ChaCha20Generator prng, crypto::BlockCipher cipher,
                        std::pair<links::NewLinkSender, links::NewLinkReceiver> channel);

  // What a transport keeps of its manager.
  TransportManagerRef ref() const { return TransportManagerRef{config, state.unicast.transports, task_controller}; }
  // The receiving end of the new-link channel, once: the accept loop takes it.
  std::optional<links::NewLinkReceiver> take_new_link_receiver();

  // Constant after construction.
  const std::shared_ptr<const TransportManagerConfig> config;
  TransportManagerState state;
  const crypto::BlockCipher cipher;
  links::NewLinkSender new_unicast_link_sender;
  const std::shared_ptr<task::TaskController> task_controller = std::make_shared<task::TaskController>();
  // Drawn from by the handshakes, one step at a time.
  sync::AsyncMutex<crypto::ChaCha20Generator> prng;
  // A test seam: when set, a handshake that succeeded, or a multicast open whose link is open,
  // awaits it right before it takes the transport table to insert its transport, so that a
  // test can run the close in between. Set only before the first open or handshake starts.
  std::function<asio::awaitable<void>()> before_transport_insert;

 private:
  sync::RawMutex receiver_mutex_;
  std::optional<links::NewLinkReceiver> new_unicast_link_receiver_ QUREL_GUARDED_BY(receiver_mutex_);
};

// The way from a public handle to the shared state and back, for the library's own code (the
// handshakes, the tests).
struct TransportManagerAccess {
  static const std::shared_ptr<TransportManagerInner>& inner(const TransportManager& manager) {
    return manager.inner_;
  }
  static const TransportManagerConfig& config(const TransportManager& manager) { return *manager.inner_->config; }
  static TransportManager handle(std::shared_ptr<TransportManagerInner> inner) {
    return TransportManager(std::move(inner));
  }
};

// The running manager over built parts: draws the cookie cipher's key from `prng`, opens the
// new-link channel and, with `accept_links`, starts the accept task, which admits each link a
// listener accepts while fewer than accept_pending handshakes run and fewer than its source's
// share of them (accept_source_share) come from its source, and runs its handshake under the
// accept timeout. Cannot fail.
TransportManager start_manager(TransportManagerConfig config, TransportManagerState state,
                               crypto::ChaCha20Generator prng, bool accept_links);

// The kind's link configuration with the endpoint's own "#" keys over it (the endpoint's
// value wins). Errors: the link-kind error; the merged endpoint's.
QResult<protocol::EndPoint> merged_endpoint(const TransportManagerConfig& config, const protocol::EndPoint& endpoint);

// The endpoint's link kind, when the manager may use it. Errors: the link-kind error;
// "Unsupported protocol: {}. Supported protocols are: {}".
QResult<links::LinkKind> supported_kind(const TransportManagerConfig& config, const protocol::EndPoint& endpoint);

// The kinds' debug names as a list: "[Tcp, Udp]".
std::string protocols_text(const std::vector<links::LinkKind>& protocols);

}  // namespace qurel::transport
