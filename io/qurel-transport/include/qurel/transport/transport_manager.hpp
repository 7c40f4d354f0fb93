// TransportManager: a node's one owner of every unicast and multicast transport and every
// link manager.
// The runtime makes it in three steps: TransportManagerBuilder::from_config on the expanded
// configuration, the runtime's bound callback and shared-memory client storage, then build
// with the runtime's event handler. A manager is a cheap handle: copies share one state
// (settings, tables, the handshake generator and cookie cipher, the new-link channel, the
// task set), which lives as long as any copy; close() empties its tables.
// A node calls, in this order: build (TransportManagerBuilder::from_config, then build with
// its event handler); add_listener for each endpoint it listens on (get_locators tells what
// it really listens on); open_transport_unicast and open_transport_multicast for the peers and
// groups it connects to, while the transports of accepted links arrive on their own through
// the event handler; the tables (get_transport_unicast, get_transports_unicast,
// get_transports_multicast) and del_transport_* whenever it needs them; close once, at the end.
// The link-manager and split-listener calls serve listening and opening and are there for
// tests and diagnostics. How a handshaken link becomes a transport is the library's own.
// Errors a node branches on carry a kind of transport_errors.hpp, named below in brackets.
// The state is defined in the library's private sources, so that including this header
// costs neither the link kinds nor Asio's machinery.
// Thread safety: every member may be called from any thread, on copies or on one handle.
// Cancellation (per operation, as Asio delivers it to the awaiting coroutine): a cancelled
// call ends with operation_aborted at its next wait; each call below says what it leaves.
#pragma once

#include <qurel/links/link.hpp>
#include <qurel/links/link_kind.hpp>
#include <qurel/protocol/bound.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/transport_multicast.hpp>
#include <qurel/transport/shm_provider_lookup.hpp>
#include <qurel/transport/transport_peer.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qurel::config {
struct Config;
class ExpandedConfig;
}  // namespace qurel::config

namespace qurel::shm {
class ShmClientStorage;
}  // namespace qurel::shm

namespace qurel::links {
class LinkManagerUnicastTrait;
class LinkManagerMulticastTrait;
}  // namespace qurel::links

namespace qurel::transport {

namespace establishment::ext::auth {
class Auth;
}  // namespace establishment::ext::auth

class TransportEventHandler;
class TransportManager;
struct TransportManagerInner;
struct TransportManagerUnicastParts;

// Where this node places a prospective peer, announced to it during establishment: none
// announces nothing; an error ends the handshake step (the peer is told with Close GENERIC).
using BoundCallback = std::function<QResult<std::optional<protocol::Bound>>(const TransportPeer&)>;

// The unicast settings of a manager in the making: lease, keep-alive count, open and accept
// timeouts, pending accepts, transport and link limits, QoS, low latency, compression, and the
// authentication.
class TransportManagerBuilderUnicast {
 public:
  // The library's defaults, no authentication.
  TransportManagerBuilderUnicast();
  TransportManagerBuilderUnicast(const TransportManagerBuilderUnicast& other);
  TransportManagerBuilderUnicast(TransportManagerBuilderUnicast&& other) noexcept;
  TransportManagerBuilderUnicast& operator=(const TransportManagerBuilderUnicast& other);
  TransportManagerBuilderUnicast& operator=(TransportManagerBuilderUnicast&& other) noexcept;
  ~TransportManagerBuilderUnicast();

  TransportManagerBuilderUnicast authenticator(establishment::ext::auth::Auth auth) &&;

  // The transport/unicast keys, the lease and keep-alive count of transport/link/tx, and the
  // authentication of transport/auth (key and dictionary files are read on blocking threads).
  // Errors: "Invalid transport/link/tx/keep_alive: ..." for a count whose low 32 bits are 0
  // (no keep-alive period exists); the authentication's error. The runtime does not start.
  // `config` must live until the result is awaited.
  static asio::awaitable<QResult<TransportManagerBuilderUnicast>> from_config(const config::Config& config);

  // The unicast settings and the unicast state (empty tables, the multilink identity, the
  // authentication). Errors: "'qos' and 'lowlatency' options are incompatible"; a keep-alive
  // count of 0; "Invalid transport/unicast/accept_source_share: ..." for a share outside 1 to
  // 100 percent; the multilink identity's key generation.
  QResult<TransportManagerUnicastParts> build() &&;

  // The settings themselves; their type is defined in the library's private headers.
  struct Values;
  Values& values() { return *values_; }
  const Values& values() const { return *values_; }

 private:
  std::unique_ptr<Values> values_;
};

// Everything a manager is built from. The setters take the builder and give it back.
class TransportManagerBuilder {
 public:
  // The library's defaults: a random node id, a peer, every link protocol allowed, shared
  // memory on with the global client storage.
  TransportManagerBuilder();
  TransportManagerBuilder(const TransportManagerBuilder& other);
  TransportManagerBuilder(TransportManagerBuilder&& other) noexcept;
  TransportManagerBuilder& operator=(const TransportManagerBuilder& other);
  TransportManagerBuilder& operator=(TransportManagerBuilder&& other) noexcept;
  ~TransportManagerBuilder();

  // The client storage shared-memory references are read over; unset: the global one.
  TransportManagerBuilder shm_reader(std::shared_ptr<qurel::shm::ShmClientStorage> clients) &&;
  TransportManagerBuilder region_name(std::optional<std::string> name) &&;
  TransportManagerBuilder link_configs(std::map<links::LinkKind, std::string> configs) &&;
  TransportManagerBuilder unicast(TransportManagerBuilderUnicast unicast) &&;
  TransportManagerBuilder bound_callback(BoundCallback callback) &&;
  // Unset: every link kind. Set: "tcp", "udp", "tls", "ws", "unixsock-stream" name their
  // kind, "quic" names Quic then QuicDatagram; any other text (another letter case too) is
  // skipped.
  TransportManagerBuilder protocols(std::optional<std::vector<std::string>> names) &&;

  // A builder from the configuration's id, mode, region name and transport section.
  // Errors, each naming what is wrong: a 64-bit sequence-number resolution or a queue size
  // outside 1..16 (guards a tree built in code skips); a batch size too small to carry a
  // message (below the handshake's minimum, which refuses it anyway); "Some protocols reported
  // configuration errors:\r\n" with one "\t{kind}: {error}\r\n" line per failing link kind,
  // in kind order; the unicast part's errors. The runtime does not start. `config` must live
  // until the result is awaited.
  static asio::awaitable<QResult<TransportManagerBuilder>> from_config(const config::ExpandedConfig& config);

  // The manager. Errors: "from_entropy failed: {}" when the system's random source fails;
  // the shared-memory context's error; the unicast part's errors. Nothing is started then.
  QResult<TransportManager> build(std::shared_ptr<TransportEventHandler> handler) &&;

  struct Values;
  Values& values() { return *values_; }
  const Values& values() const { return *values_; }

 private:
  std::unique_ptr<Values> values_;
};

class TransportManager {
 public:
  static TransportManagerBuilder builder() { return TransportManagerBuilder(); }

  // The unicast transport table. Cancellation: changes nothing (so for every listing below).
  asio::awaitable<std::optional<TransportUnicast>> get_transport_unicast(protocol::QurelIdProto qid) const;
  asio::awaitable<std::vector<TransportUnicast>> get_transports_unicast() const;
  // The same, from synchronous code: a table nobody holds is listed at once; otherwise a
  // blocking section (a pool worker may wait in it, a stand-in thread runs the pool
  // meanwhile), which stops the process on a current-thread runtime.
  std::vector<TransportUnicast> get_transports_unicast_blocking() const;
  // Removes the peer's entry. Error: "Can not delete the transport of peer: {}" (no entry).
  // Cancellation: the entry is removed whole or not at all.
  asio::awaitable<QResult<void>> del_transport_unicast(protocol::QurelIdProto qid) const;

  // The link manager of the endpoint's protocol and reliability, made on first use.
  // Errors: the link-kind error of an unknown protocol; "Unsupported protocol: {}. Supported
  // protocols are: {}" for a kind this manager may not use [UnsupportedProtocol]; the
  // reliability error of a bad "rel" value; the link manager's creation error.
  // Cancellation: the link manager may have been made and kept, as a later call would make it.
  asio::awaitable<QResult<std::shared_ptr<links::LinkManagerUnicastTrait>>> new_link_manager_unicast(
      protocol::EndPoint endpoint) const;
  // Starts listening on `endpoint`; the locator really listened on. A multicast group opens a
  // multicast transport (add_listener_multicast). Errors: the locator inspector's;
  // add_listener_multicast's or add_listener_unicast's. Cancellation: as the call it makes.
  asio::awaitable<QResult<protocol::Locator>> add_listener(protocol::EndPoint endpoint) const;
  // The unicast listener, with the kind's link configuration under the endpoint's own "#"
  // keys (the endpoint's value wins). Errors: "Can not listen on unicast endpoint with a
  // multicast endpoint: {}."; new_link_manager_unicast's; the merged endpoint's; the link
  // manager's listen error. Cancellation: the listener may have started (get_locators tells);
  // close, or a del_listener of its link manager, stops it.
  asio::awaitable<QResult<protocol::Locator>> add_listener_unicast(protocol::EndPoint endpoint) const;
  // open_transport_multicast, then the endpoint's locator (without its "#" part).
  // Cancellation: as open_transport_multicast's.
  asio::awaitable<QResult<protocol::Locator>> add_listener_multicast(protocol::EndPoint endpoint) const;
  // Every listener's locators, then every multicast group's. Blocks the calling thread on the
  // "net" pool: stops the process on a current-thread runtime.
  std::vector<protocol::Locator> get_locators() const;
  asio::awaitable<std::vector<protocol::Locator>> get_locators_multicast() const;
  asio::awaitable<std::vector<protocol::Locator>> get_locators_unicast() const;
  // A transport with the node at `endpoint`: a link from the link manager of its protocol
  // (with the kind's link configuration under the endpoint's own keys), then the opening
  // handshake, all within the open timeout. Errors: the locator inspector's; "Can not open a
  // unicast transport with a multicast endpoint: {}."; new_link_manager_unicast's; the
  // link's; a handshake step's (the peer told with a Close where it is at fault), among them
  // the peer's own Close [RefusedByPeer]; those of joining the link to the peer's transport,
  // each after telling the peer: "The transport manager is closed. Denying new transport
  // with peer: {}" (the manager's close has begun) [ManagerClosed]; "{} Attempt to establish
  // transport to itself" [ConnectionToSelf]; "Max transports reached ({}). Denying new
  // transport with peer: {}" [TooManyTransports]; "Transport with peer {} already exist. Invalid config: {}. Expected:
  // {}." (the existing transport kept) [TransportExists]; the new transport's creation or link
  // error; the event handler's error (the new transport closed); "deadline has elapsed" (the
  // link closed, nothing sent) [OpenTimedOut].
  // Cancellation: until the link has become part of a transport, the open ends with nothing
  // of the transport in the table and the link closed (the peer is told nothing); from then on
  // the rest runs to completion, so a cancellation after the peer's OpenAck may leave the
  // transport, whole, in the table (and announced to the event handler).
  asio::awaitable<QResult<TransportUnicast>> open_transport_unicast(protocol::EndPoint endpoint) const;

  // The link manager of the endpoint's link kind for multicast links, made on first use.
  // Errors: the link-kind error; "Unsupported link: {}. Supported links are: {}"
  // [UnsupportedProtocol]; "Multicast
  // not supported for link {}" (every kind but UDP).
  asio::awaitable<QResult<std::shared_ptr<links::LinkManagerMulticastTrait>>> new_link_manager_multicast(
      protocol::EndPoint endpoint) const;
  // A multicast transport on the group `endpoint` names (with the kind's link configuration
  // under the endpoint's own keys): its link opened, its transmission started (a Join at
  // once), in the table, announced to the event handler (new_multicast), its reception
  // started. Errors: the link-kind error; "Unsupported protocol: {}. Supported protocols are:
  // {}" [UnsupportedProtocol]; the locator inspector's; "Can not open a multicast transport
  // with a unicast endpoint: {}."; new_link_manager_multicast's; the link's; "A Multicast
  // transport on {} already exist!" (the new link is closed) [TransportExists]; "The transport
  // manager is closed. Denying new multicast transport on {}" (the manager's close has begun;
  // the new link is closed) [ManagerClosed]; the event handler's (the transport is deleted).
  // Cancellation: before the link is open, nothing is left; from then on the rest runs to
  // completion (the transport made and announced, or deleted and its link closed).
  asio::awaitable<QResult<TransportMulticast>> open_transport_multicast(protocol::EndPoint endpoint) const;
  // The multicast transport table.
  asio::awaitable<std::vector<TransportMulticast>> get_transports_multicast() const;
  // The same, blocking the calling thread: a blocking section, as above.
  std::vector<TransportMulticast> get_transports_multicast_blocking() const;

  // The shared-memory provider, asked without waiting (the first ask starts its creation);
  // nothing without shared memory or without the large-message optimisation.
  std::optional<ProviderLookup> shm_provider() const;
  // Removes the group's transport, and the link manager of its kind when it was the kind's
  // last. Error, logged at trace level: "Can not delete the transport for locator: {}".
  // Cancellation: the entry is removed whole or not at all; the kind's link manager may stay,
  // to be made use of again by the kind's next group.
  asio::awaitable<QResult<void>> del_transport_multicast(protocol::Locator locator) const;

  // Stops every listener, empties the link-manager table, closes every transport (GENERIC).
  // Every listener's port is free again when it returns (a QUIC listener's once the closing
  // periods of its connections are over). Cancellation: none once started: it runs to
  // completion, then the caller sees it.
  asio::awaitable<void> close_unicast() const;
  // close_unicast, then the end of every multicast transport (each taken out of the table and
  // deleted), then the end of every task of the manager (waited for a bounded time). From its
  // start the manager makes no unicast transport any more: a handshake (opened or accepted)
  // that ends later is refused with ManagerClosed and its link closed, so none outlives it;
  // from its multicast step on, a multicast open that has not inserted its transport yet is
  // refused the same way.
  // Cancellation: none once started, as close_unicast.
  asio::awaitable<void> close() const;

 private:
  // The library's own code reaches the shared state through it (the handshakes, tests).
  friend struct TransportManagerAccess;
  explicit TransportManager(std::shared_ptr<TransportManagerInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<TransportManagerInner> inner_;
};

}  // namespace qurel::transport
