#include <qurel/keyexpr/owned_keyexpr.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/namespace.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/protocol/hlc.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/task/cancellation_token.hpp>

#include "runtime_state.hpp"

namespace qurel::net::runtime {

RuntimeState::RuntimeState(Parts parts)
    : qid_text_(fmt::format("{}", parts.qid)),
      namespace_(std::move(parts.namespace_)),
      start_conditions_(std::make_shared<net_protocol::StartConditions>()),
      hlc_(std::move(parts.hlc)),
      manager_(std::move(parts.manager)),
      config_(std::move(parts.config)),
      gateway_(std::move(parts.gateway)),
      whatami_(parts.whatami),
      qid_(parts.qid),
      plugins_(std::move(parts.plugins)) {}

RuntimeState::~RuntimeState() = default;

bool RuntimeState::is_closed() const { return task_controller_.get_cancellation_token().is_cancelled(); }

std::optional<protocol::Timestamp> RuntimeState::new_timestamp() {
  if (!hlc_) return std::nullopt;
  return hlc_->new_timestamp();
}

std::vector<protocol::Locator> RuntimeState::get_locators() const { return *locators_.read(kLocatorsPoisoned); }

void RuntimeState::publish_locators(std::vector<protocol::Locator> locators) {
  auto list = locators_.write(kLocatorsPoisoned);
  *list = std::move(locators);
  for (const protocol::Locator& locator : *list) QLOG(info, kRuntimeLog, "Qurel can be reached at: {}", locator);
}

std::vector<protocol::QurelIdProto> RuntimeState::get_qids(protocol::WhatAmI role) const {
  const std::vector<transport::TransportUnicast> transports =
      ::qurel::runtime::block_in_place(::qurel::runtime::QRuntime::Net, manager_.get_transports_unicast());
  std::vector<protocol::QurelIdProto> qids;
  for (const transport::TransportUnicast& t : transports) {
    // A transport that closed meanwhile answers errors: it is left out.
    const QResult<protocol::WhatAmI> whatami = t.get_whatami();
    if (!whatami || *whatami != role) continue;
    const QResult<protocol::QurelIdProto> qid = t.get_qid();
    if (qid) qids.push_back(*qid);
  }
  return qids;
}

void RuntimeState::new_handler(std::shared_ptr<transport::TransportEventHandler> handler) {
  transport_handlers_.write(kHandlersPoisoned)->push_back(std::move(handler));
}

ShmProviderStatus RuntimeState::get_shm_provider() const {
  const std::optional<transport::ProviderLookup> lookup = manager_.shm_provider();
  if (!lookup) return {};
  if (std::holds_alternative<transport::ProviderNotYetAvailable>(*lookup)) return {ShmProviderStatus::Kind::Pending, nullptr};
  if (const auto* provider = std::get_if<std::shared_ptr<shm::ShmProvider>>(&*lookup)) {
    return {ShmProviderStatus::Kind::Available, *provider};
  }
  return {ShmProviderStatus::Kind::Failed, nullptr};
}

// Every unicast peer (is_multicast false), then every multicast peer, from the two listings
// fetched in this order.
info::ListedPeers RuntimeState::all_peers(bool blocking_listings) const {
  const std::vector<transport::TransportUnicast> unicast =
      blocking_listings ? manager_.get_transports_unicast_blocking()
                        : ::qurel::runtime::block_in_place(::qurel::runtime::QRuntime::Net, manager_.get_transports_unicast());
  const std::vector<transport::TransportMulticast> multicast =
      blocking_listings ? manager_.get_transports_multicast_blocking()
                        : ::qurel::runtime::block_in_place(::qurel::runtime::QRuntime::Net, manager_.get_transports_multicast());
  info::ListedPeers peers;
  for (const transport::TransportUnicast& t : unicast) {
    QResult<transport::TransportPeer> peer = t.get_peer();
    if (peer) peers.emplace_back(std::move(*peer), false);
  }
  for (const transport::TransportMulticast& t : multicast) {
    QResult<std::vector<transport::TransportPeer>> group = t.get_peers();
    if (!group) continue;
    for (transport::TransportPeer& peer : *group) peers.emplace_back(std::move(peer), true);
  }
  return peers;
}

std::vector<info::Transport> RuntimeState::get_transports() const { return info::transports_of(all_peers(false)); }

std::vector<info::Transport> RuntimeState::get_transports_blocking() const { return info::transports_of(all_peers(true)); }

std::vector<info::Link> RuntimeState::get_links(const std::optional<info::Transport>& transport) const {
  return info::links_of(all_peers(false), transport);
}

std::pair<std::size_t, std::shared_ptr<primitives::Primitives>> RuntimeState::new_primitives(
    std::shared_ptr<primitives::EPrimitives> session) {
  const log::Span span("rt", {{"qid", qid_text_}});
  if (!namespace_) {
    std::shared_ptr<routing::Face> face = gateway_.new_session(std::move(session));
    const std::size_t id = face->state->id;
    return {id, std::move(face)};
  }
  auto outgoing = std::make_shared<routing::ENamespace>(*namespace_, std::move(session));
  std::shared_ptr<routing::Face> face = gateway_.new_session(std::move(outgoing));
  const std::size_t id = face->state->id;
  return {id, std::make_shared<routing::Namespace>(*namespace_, std::move(face))};
}

MatchingStatus RuntimeState::matching_status_remote(keyexpr key_expr, Locality destination, MatchingStatusType kind,
                                                    std::size_t face_id) const {
  std::optional<OwnedKeyExpr> prefixed;
  if (namespace_) {
    QResult<OwnedKeyExpr> joined = OwnedKeyExpr::from_canonicalized(fmt::format("{}/{}", *namespace_, key_expr));
    QUREL_ASSERT(joined.has_value(), "a namespace followed by a key expression is a key expression");
    prefixed = std::move(*joined);
  }
  const keyexpr key = prefixed ? keyexpr(*prefixed) : key_expr;

  auto tables = gateway_.tables()->tables.read(routing::kTablesLockPoisoned);
  const auto parts = tables->hats.partition(Region::local());
  QUREL_ASSERT(parts.has_value() && parts->own != nullptr, "the local region should always have a corresponding hat");
  const routing::hat::SessionMatching* matching = parts->own->session_matching();
  QUREL_ASSERT(matching != nullptr, "the local region's hat should always be the broker hat");
  const auto face = tables->data.faces.find(face_id);
  if (face == tables->data.faces.end()) {
    QLOG(error, kRuntimeLog, "Unknown session face fid={}", face_id);
    return MatchingStatus{false};
  }
  if (kind.kind == MatchingStatusType::Kind::Subscribers) {
    return MatchingStatus{
        matching->remote_subscriber_matching_status(tables->data, *face->second, parts->others, destination, key)};
  }
  return MatchingStatus{matching->remote_queryable_matching_status(tables->data, *face->second, parts->others,
                                                                   destination, key, kind.complete)};
}

config::GenericConfig RuntimeState::get_config() const { return std::make_shared<LiveConfig>(config_); }

config::ExpandedConfig RuntimeState::config() const { return *config_.lock(); }

asio::awaitable<std::optional<transport::TransportUnicast>> RuntimeState::get_transport_unicast(
    protocol::QurelIdProto qid) {
  co_return co_await manager_.get_transport_unicast(qid);
}

asio::awaitable<void> RuntimeState::close_inner() {
  if (closing_.exchange(true)) co_return;
  QLOG(trace, kRuntimeLog, "Runtime::close()");
  // A running plug-in may keep the node's handle it was started with: stopping it lets that
  // share go, as nothing else would.
  with_plugins([](plugin::PluginsManager& plugins) {
    for (plugin::PluginRecord& record : plugins.plugins()) {
      if (plugin::StartedPlugin* started = record.started()) started->stop();
    }
  });
  co_await task_controller_.terminate_all_async();
  co_await manager_.close();
  transport_handlers_.write(kHandlersPoisoned)->clear();
  // Closes the root resource and removes every face, which also breaks the cycles between
  // faces, resources and strategies that reference counting cannot.
  gateway_.tables()->close();
}

asio::awaitable<void> close_inner(const Runtime& runtime) { co_await runtime.state()->close_inner(); }

}  // namespace qurel::net::runtime
