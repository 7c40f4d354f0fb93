#include "connectivity.hpp"

#include <qurel/log/log.hpp>
#include <qurel/net/runtime/iruntime.hpp>
#include <qurel/runtime/runtime.hpp>

#include <utility>
#include <vector>

#include "session_inner.hpp"

namespace qurel {

// ---- Handlers.

QResult<std::shared_ptr<transport::TransportPeerEventHandler>> ConnectivityHandler::new_unicast(
    const transport::TransportPeer& peer, const transport::TransportUnicast&) {
  if (auto inner = session_.lock()) inner->broadcast_transport_event(SampleKind::Put, peer, false);
  return std::make_shared<ConnectivityPeerHandler>(peer, session_, false);
}

QResult<std::shared_ptr<transport::TransportMulticastEventHandler>> ConnectivityHandler::new_multicast(
    const transport::TransportMulticast&) {
  return std::make_shared<ConnectivityMulticastHandler>(session_);
}

QResult<std::shared_ptr<transport::TransportPeerEventHandler>> ConnectivityMulticastHandler::new_peer(
    const transport::TransportPeer& peer) {
  if (auto inner = session_.lock()) inner->broadcast_transport_event(SampleKind::Put, peer, true);
  return std::make_shared<ConnectivityPeerHandler>(peer, session_, true);
}

void ConnectivityPeerHandler::new_link(const links::Link& link) {
  if (auto inner = session_.lock()) {
    inner->broadcast_link_event(SampleKind::Put, peer_.qid, link, is_multicast_, peer_.is_qos);
  }
}

void ConnectivityPeerHandler::del_link(const links::Link& link) {
  if (auto inner = session_.lock()) {
    inner->broadcast_link_event(SampleKind::Delete, peer_.qid, link, is_multicast_, peer_.is_qos);
  }
}

void ConnectivityPeerHandler::closed() {
  if (auto inner = session_.lock()) inner->broadcast_transport_event(SampleKind::Delete, peer_, is_multicast_);
}

// ---- Broadcasts.

void SessionInner::broadcast_transport_event(SampleKind kind, const transport::TransportPeer& peer,
                                             bool is_multicast) {
  std::vector<std::shared_ptr<TransportEventsListenerState>> listeners;
  {
    auto state = read();
    listeners.reserve(state->transport_events_listeners.size());
    for (const auto& [id, listener] : state->transport_events_listeners) listeners.push_back(listener);
  }
  const TransportEvent event{kind, info::Transport::from_peer(peer, is_multicast)};
  for (auto& listener : listeners) {
    listener->callback.call(event);
    listener.reset();
  }
}

void SessionInner::broadcast_link_event(SampleKind kind, const protocol::QurelIdProto& qid, const links::Link& link,
                                        bool is_multicast, bool details) {
  const info::Link record = info::Link::new_(qid, link, details);
  std::vector<std::shared_ptr<LinkEventsListenerState>> listeners;
  {
    auto state = read();
    listeners.reserve(state->link_events_listeners.size());
    for (const auto& [id, listener] : state->link_events_listeners) listeners.push_back(listener);
  }
  for (auto& listener : listeners) {
    const auto& filter = listener->transport;
    if (!filter || (filter->qid == qid && filter->is_multicast == is_multicast)) {
      listener->callback.call(LinkEvent{record, kind});
    }
    listener.reset();
  }
}

// ---- Listeners.

namespace {

// Registers `record` in `table` unless the session is closed; the record displaced from the
// id, if any, is released after the lock.
template <class State, class Table, class Item>
QResult<void> install(SessionInner& inner, Table SessionState::* table, const std::shared_ptr<State>& record,
                      std::optional<SyncGroupNotifier> notifier) {
  std::shared_ptr<State> displaced;
  auto state = inner.write();
  if (!state->primitives_) return std::unexpected(QError::of(SessionClosedError{}));
  register_callback_drop_notifier<Item>(inner.callback_sync_group, std::move(notifier), record->callback);
  auto [it, inserted] = ((*state).*table).try_emplace(record->id, record);
  if (!inserted) displaced = std::exchange(it->second, record);
  return {};
}

}  // namespace

QResult<std::shared_ptr<TransportEventsListenerState>> SessionInner::declare_transport_events_listener_inner(
    Callback<TransportEvent> callback, bool history, std::optional<SyncGroupNotifier> notifier) {
  const std::uint32_t id = runtime->next_id();
  QLOG(trace, kSessionLog, "declare_transport_events_listener_inner() => {}", id);
  auto record = std::make_shared<TransportEventsListenerState>(TransportEventsListenerState{id, std::move(callback)});
  QTRY(install<TransportEventsListenerState, decltype(SessionState::transport_events_listeners), TransportEvent>(
      *this, &SessionState::transport_events_listeners, record, std::move(notifier)));
  if (history) {
    for (const info::Transport& t : runtime->get_transports()) record->callback.call(TransportEvent{SampleKind::Put, t});
  }
  return record;
}

QResult<std::shared_ptr<LinkEventsListenerState>> SessionInner::declare_transport_links_listener_inner(
    Callback<LinkEvent> callback, bool history, std::optional<info::Transport> transport,
    std::optional<SyncGroupNotifier> notifier) {
  const std::uint32_t id = runtime->next_id();
  QLOG(trace, kSessionLog, "declare_transport_links_listener_inner() => {}", id);
  auto record =
      std::make_shared<LinkEventsListenerState>(LinkEventsListenerState{id, std::move(callback), std::move(transport)});
  QTRY(install<LinkEventsListenerState, decltype(SessionState::link_events_listeners), LinkEvent>(
      *this, &SessionState::link_events_listeners, record, std::move(notifier)));
  if (history) {
    for (const info::Link& l : runtime->get_links(record->transport)) record->callback.call(LinkEvent{l, SampleKind::Put});
  }
  return record;
}

// ---- Routers.

namespace {

asio::awaitable<std::vector<protocol::QurelIdProto>> routers_of(std::shared_ptr<net::runtime::IRuntime> runtime) {
  co_return runtime->get_qids(protocol::WhatAmI::Router);
}

}  // namespace

RoutersQurelIdBuilder::RoutersQurelIdBuilder(std::shared_ptr<net::runtime::IRuntime> runtime)
    : asio::awaitable<std::vector<protocol::QurelIdProto>>(routers_of(runtime)), runtime_(std::move(runtime)) {}

RoutersQurelIdBuilder::~RoutersQurelIdBuilder() = default;

RoutersQurelIdBuilder Session::routers_qid() const { return RoutersQurelIdBuilder(inner_->runtime); }

std::vector<protocol::QurelIdProto> RoutersQurelIdBuilder::wait() && { return runtime_->get_qids(protocol::WhatAmI::Router); }

}  // namespace qurel
