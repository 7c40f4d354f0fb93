#include <qurel/log/log.hpp>
#include <qurel/log/span.hpp>
#include <qurel/net/primitives/demux.hpp>
#include <qurel/net/primitives/mux.hpp>
#include <qurel/net/routing/tables.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/net/runtime/transport_events.hpp>
#include <qurel/runtime/runtime.hpp>

#include <mutex>
#include <optional>

#include "orchestrator/orchestrator.hpp"
#include "runtime_state.hpp"

namespace qurel::net::runtime {

namespace {

constexpr std::string_view kWeakRuntimePoisoned = "the event handler's runtime lock is never poisoned";

// Whether `region` has a strategy on this node: a router whose explicit gateway list is
// empty has no South region of peers, where its multicast faces would go.
bool has_strategy(RuntimeState& state, const Region& region) {
  auto tables = state.gateway().tables()->tables.read(routing::kTablesLockPoisoned);
  return tables->hats.contains(region);
}

}  // namespace

void RuntimeTransportEventHandler::set_runtime(WeakRuntime runtime) {
  *runtime_.write(kWeakRuntimePoisoned) = std::move(runtime);
}

QResult<std::shared_ptr<transport::TransportPeerEventHandler>> RuntimeTransportEventHandler::new_unicast(
    const transport::TransportPeer& peer, const transport::TransportUnicast& transport) {
  // The operation's own span, outside the runtime's: opened only when its lines are written.
  std::optional<log::Span> operation;
  if (log::enabled(kRuntimeLog, log::Level::trace)) operation.emplace("new_unicast");
  const auto weak = runtime_.read(kWeakRuntimePoisoned);
  const std::optional<Runtime> runtime = weak->upgrade();
  if (!runtime) return std::unexpected(QERR("Runtime not yet ready!"));
  RuntimeState& state = *runtime->state();
  const log::Span span("rt", {{"qid", state.qid_text()}});

  // The other handlers learn of every transport, even one refused below.
  std::vector<std::shared_ptr<transport::TransportPeerEventHandler>> others;
  state.for_each_handler([&](const std::shared_ptr<transport::TransportEventHandler>& handler) {
    QResult<std::shared_ptr<transport::TransportPeerEventHandler>> made = handler->new_unicast(peer, transport);
    if (made && *made) others.push_back(std::move(*made));
  });

  const config::ExpandedConfig snapshot = *state.live_config().lock();
  const std::optional<Bound> announced = QTRY(transport.get_bound());
  const auto [region, bound] = QTRY(compute_region_of(peer, snapshot, announced));

  if (region.is_north() && state.whatami() == protocol::WhatAmI::Client &&
      north_bound_transport_peer_count(*runtime, peer) > 0) {
    return std::unexpected(QERR("Client runtimes only accept one north-bound transport"));
  }

  std::shared_ptr<primitives::DeMux> demux =
      QTRY(primitives::attach_unicast_transport(state.gateway(), transport, region, bound));
  return std::make_shared<RuntimeSession>(std::move(others), *runtime, std::move(demux));
}

QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> RuntimeTransportEventHandler::new_multicast(
    const transport::TransportMulticast& transport) {
  const auto weak = runtime_.read(kWeakRuntimePoisoned);
  const std::optional<Runtime> runtime = weak->upgrade();
  if (!runtime) return std::unexpected(QERR("Runtime not yet ready!"));
  RuntimeState& state = *runtime->state();
  const log::Span span("rt", {{"qid", state.qid_text()}});

  std::vector<std::shared_ptr<transport::TransportMulticastEventHandler>> others;
  state.for_each_handler([&](const std::shared_ptr<transport::TransportEventHandler>& handler) {
    QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> made = handler->new_multicast(transport);
    if (made && *made) others.push_back(std::move(*made));
  });

  const Region region = QTRY(compute_multicast_region(*state.live_config().lock()));
  if (!has_strategy(state, region)) return std::unexpected(QERR("{}", kMulticastUnsupported));
  routing::Face face = QTRY(primitives::attach_multicast_group(state.gateway(), transport, region));
  return std::make_shared<RuntimeMulticastGroup>(std::move(others), *runtime, transport, std::move(face));
}

std::size_t north_bound_transport_peer_count(const Runtime& runtime, const transport::TransportPeer& peer) {
  RuntimeState& state = *runtime.state();
  const std::vector<transport::TransportUnicast> transports = state.manager().get_transports_unicast_blocking();
  return north_bound_transport_peer_count(transports, peer,
                                          [&](const transport::TransportPeer& other, const std::optional<Bound>& bound) {
                                            auto config = state.live_config().lock();
                                            return compute_region_of(other, *config, bound);
                                          });
}

std::size_t north_bound_transport_peer_count(const std::vector<transport::TransportUnicast>& transports,
                                             const transport::TransportPeer& peer, const ClassifyRemote& classify) {
  std::size_t count = 0;
  for (const transport::TransportUnicast& transport : transports) {
    const QResult<transport::TransportPeer> other = transport.get_peer();
    if (!other) {
      QLOG(error, kRuntimeLog,
           "Could not get transport peer while computing north-bound transport count. Will ignore this transport");
      continue;
    }
    const QResult<std::optional<Bound>> announced = transport.get_bound();
    if (!announced) {
      QLOG(error, kRuntimeLog,
           "Could not get transport remote bound while computing north-bound transport count. Will ignore this "
           "transport");
      continue;
    }
    if (*other == peer) continue;
    const QResult<std::pair<Region, Bound>> classified = classify(*other, *announced);
    if (!classified) {
      QLOG(error, kRuntimeLog,
           "Could not get transport peer region while computing north-bound transport count. Will ignore this "
           "transport qid={} wai={}",
           other->qid, other->whatami);
      continue;
    }
    if (classified->first.is_north()) ++count;
  }
  return count;
}

// ---- RuntimeSession

RuntimeSession::RuntimeSession(std::vector<std::shared_ptr<transport::TransportPeerEventHandler>> other_handlers,
                               Runtime runtime, std::shared_ptr<primitives::DeMux> demux)
    : other_handlers_(std::move(other_handlers)), runtime_(std::move(runtime)), demux_(std::move(demux)) {}

QResult<void> RuntimeSession::handle_message(message::NetworkMessage msg) { return demux_->handle_owned(std::move(msg)); }

void RuntimeSession::new_link(const links::Link& link) {
  const log::Span span("rt", {{"qid", runtime_.state()->qid_text()}});
  for (const auto& handler : other_handlers_) handler->new_link(link);
}

void RuntimeSession::del_link(const links::Link& link) {
  const log::Span span("rt", {{"qid", runtime_.state()->qid_text()}});
  for (const auto& handler : other_handlers_) handler->del_link(link);
  reconnect_lost_link(runtime_, *this, link);
}

void RuntimeSession::closed() {
  const log::Span span("rt", {{"qid", runtime_.state()->qid_text()}});
  // Closes the face only: the transport is already going.
  demux_->closed();
  reconnect_lost_transport(runtime_, *this);
  for (const auto& handler : other_handlers_) handler->closed();
}

bool RuntimeSession::insert_endpoint(const protocol::EndPoint& endpoint) {
  const std::unique_lock lock(endpoints_mutex_);
  if (lost_) return false;
  endpoints_.insert(endpoint);
  return true;
}

bool RuntimeSession::contains_endpoint(const protocol::EndPoint& endpoint) const {
  const std::shared_lock lock(endpoints_mutex_);
  return endpoints_.contains(endpoint);
}

bool RuntimeSession::remove_endpoint(const protocol::EndPoint& endpoint) {
  const std::unique_lock lock(endpoints_mutex_);
  return endpoints_.erase(endpoint) > 0;
}

bool RuntimeSession::has_endpoints() const {
  const std::shared_lock lock(endpoints_mutex_);
  return !endpoints_.empty();
}

std::unordered_set<protocol::EndPoint> RuntimeSession::close_endpoints(bool take) {
  const std::unique_lock lock(endpoints_mutex_);
  lost_ = true;
  if (take) return std::exchange(endpoints_, {});
  return endpoints_;
}

// ---- RuntimeMulticastGroup

RuntimeMulticastGroup::RuntimeMulticastGroup(
    std::vector<std::shared_ptr<transport::TransportMulticastEventHandler>> other_handlers, Runtime runtime,
    transport::TransportMulticast transport, routing::Face face)
    : other_handlers_(std::move(other_handlers)),
      runtime_(std::move(runtime)),
      transport_(std::move(transport)),
      face_(std::move(face)) {}

QResult<std::shared_ptr<transport::TransportPeerEventHandler>> RuntimeMulticastGroup::new_peer(
    const transport::TransportPeer& peer) {
  std::vector<std::shared_ptr<transport::TransportPeerEventHandler>> others;
  for (const auto& handler : other_handlers_) {
    QResult<std::shared_ptr<transport::TransportPeerEventHandler>> made = handler->new_peer(peer);
    if (made && *made) others.push_back(std::move(*made));
  }
  RuntimeState& state = *runtime_.state();
  const auto [region, bound] = QTRY([&] {
    auto config = state.live_config().lock();
    return compute_multicast_region_of(peer, *config);
  }());
  if (!has_strategy(state, region)) return std::unexpected(QERR("{}", kMulticastUnsupported));
  std::shared_ptr<primitives::DeMux> demux =
      primitives::attach_multicast_peer(state.gateway(), peer.qid, peer.whatami, region, bound, transport_);
  return std::make_shared<RuntimeMulticastSession>(std::move(others), std::move(demux));
}

void RuntimeMulticastGroup::closed() {
  // A group face left in its region would keep being routed to. Closed, it leaves its
  // region's list, so the tables' close no longer reaches its McastMux, which holds it
  // strongly: that reference goes here.
  routing::Face face = face_;
  face.send_close();
  if (auto* mux = dynamic_cast<primitives::McastMux*>(face_.state->primitives.get())) mux->clear_face();
  for (const auto& handler : other_handlers_) handler->closed();
}

// ---- RuntimeMulticastSession

RuntimeMulticastSession::RuntimeMulticastSession(
    std::vector<std::shared_ptr<transport::TransportPeerEventHandler>> other_handlers,
    std::shared_ptr<primitives::DeMux> demux)
    : other_handlers_(std::move(other_handlers)), demux_(std::move(demux)) {}

QResult<void> RuntimeMulticastSession::handle_message(message::NetworkMessage msg) {
  return demux_->handle_owned(std::move(msg));
}

void RuntimeMulticastSession::new_link(const links::Link& link) {
  for (const auto& handler : other_handlers_) handler->new_link(link);
}

void RuntimeMulticastSession::del_link(const links::Link& link) {
  for (const auto& handler : other_handlers_) handler->del_link(link);
}

void RuntimeMulticastSession::closed() {
  demux_->closed();
  for (const auto& handler : other_handlers_) handler->closed();
}

}  // namespace qurel::net::runtime
