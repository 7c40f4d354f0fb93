// The transport manager's multicast part: the builder of its settings
// (TransportManagerBuilderMulticast), its two tables (TransportManagerStateMulticast: the
// link manager of each link kind in use, and the one transport of each group locator), what
// a group transport keeps of its manager (TransportManagerMulticastRef), and the operations
// the manager's handle runs over them: listening on a group, opening a group transport,
// listing and removing transports.
// Lock order: `transports` before `protocols`, never the other way round; the opening path
// never holds both.
// Thread safety: every function may be called from any thread; each table sits behind its
// own asynchronous mutex.
#pragma once

#include <qurel/asio/fwd.hpp>
#include <qurel/links/link_kind.hpp>
#include <qurel/links/link_manager_multicast_trait.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/result/result.hpp>
#include <qurel/sync/async_mutex.hpp>
#include <qurel/task/task_controller.hpp>
#include <qurel/transport/transport_multicast.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "multicast/settings.hpp"
#include "transport_table.hpp"

namespace qurel::config {
struct Config;
}  // namespace qurel::config

namespace qurel::crypto {
class ChaCha20Generator;
}  // namespace qurel::crypto

namespace qurel::transport {

class TransportMulticastInner;
struct TransportManagerConfig;
struct TransportManagerInner;

using MulticastLinkManagerTable = std::unordered_map<links::LinkKind, links::LinkManagerMulticast>;
using TransportMulticastTable = std::unordered_map<protocol::Locator, std::shared_ptr<TransportMulticastInner>>;

// Copies share both tables. Once the manager's close has marked the transport table closing
// (under its lock), an open checks the mark where it would insert and is refused, so no group
// transport can outlive the close.
struct TransportManagerStateMulticast {
  using TransportEntriesMulticast = TransportEntries<TransportMulticastTable>;
  std::shared_ptr<sync::AsyncMutex<MulticastLinkManagerTable>> protocols =
      std::make_shared<sync::AsyncMutex<MulticastLinkManagerTable>>();
  std::shared_ptr<sync::AsyncMutex<TransportEntriesMulticast>> transports =
      std::make_shared<sync::AsyncMutex<TransportEntriesMulticast>>();
};

// The multicast settings before the manager exists. The member defaults are those of the
// default configuration tree. An unset join interval or session limit (an explicit null in
// the configuration) takes the default when built.
struct TransportManagerBuilderMulticast {
  static constexpr std::chrono::milliseconds kDefaultJoinInterval{2'500};
  static constexpr std::size_t kDefaultMaxSessions = 1'000;

  std::chrono::milliseconds lease{10'000};
  std::optional<std::chrono::milliseconds> join_interval = kDefaultJoinInterval;
  std::uint64_t keep_alive = 4;
  std::optional<std::size_t> max_sessions = kDefaultMaxSessions;
  bool is_qos = false;
  // Never read from the configuration: transport/multicast/compression/enabled has no effect.
  bool is_compression = false;

  // transport/link/tx/lease and keep_alive, transport/multicast/join_interval, max_sessions
  // and qos/enabled replace the builder's; is_compression stays as it was. Cannot fail.
  static TransportManagerBuilderMulticast from_config(TransportManagerBuilderMulticast builder,
                                                      const config::Config& config);
  // The settings and fresh, empty tables. Cannot fail.
  std::pair<MulticastTransportSettings, TransportManagerStateMulticast> build() &&;
};

// What a group transport keeps of its manager.
struct TransportManagerMulticastRef {
  std::shared_ptr<const TransportManagerConfig> config;
  TransportManagerStateMulticast state;
  // The manager's task set: the deletions a failed link task spawns run there, never in the
  // transport's own set (which the deletion terminates and waits for).
  std::shared_ptr<task::TaskController> tasks;
};

// The first sequence numbers of a new group transport: one reliable and one best-effort
// number per priority (8 with `is_qos`, else 1), each drawn uniformly in [0, mask of
// `resolution`] from `prng`, reliable first.
std::vector<message::PrioritySn> draw_initial_sns(crypto::ChaCha20Generator& prng, protocol::Bits resolution,
                                                  bool is_qos);

// Removes the transport of `locator` from `state`, and the link manager of its kind when no
// other transport of that kind is left. Error, logged at trace level: "Can not delete the
// transport for locator: {}" (no such transport; nothing changes).
asio::awaitable<QResult<void>> del_transport_multicast(TransportManagerStateMulticast state, protocol::Locator locator);

// The manager handle's multicast operations (errors as documented on TransportManager).
asio::awaitable<QResult<links::LinkManagerMulticast>> new_link_manager_multicast(
    std::shared_ptr<TransportManagerInner> inner, protocol::EndPoint endpoint);
asio::awaitable<QResult<TransportMulticast>> open_transport_multicast(std::shared_ptr<TransportManagerInner> inner,
                                                                      protocol::EndPoint endpoint);
asio::awaitable<QResult<protocol::Locator>> add_listener_multicast(std::shared_ptr<TransportManagerInner> inner,
                                                                   protocol::EndPoint endpoint);
asio::awaitable<std::vector<protocol::Locator>> get_locators_multicast(TransportManagerStateMulticast state);
asio::awaitable<std::vector<TransportMulticast>> get_transports_multicast(TransportManagerStateMulticast state);

}  // namespace qurel::transport
