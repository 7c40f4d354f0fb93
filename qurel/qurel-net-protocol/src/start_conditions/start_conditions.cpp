#include <qurel/net/protocol/start_conditions.hpp>
#include <qurel/sync/event.hpp>
#include <qurel/sync/mutex.hpp>

#include <algorithm>

namespace qurel::net_protocol {

struct StartConditions::State {
  State() {
    auto [n, w] = sync::event::make();
    notifier.emplace(std::move(n));
    waiter.emplace(std::move(w));
  }

  // Gives the permit when every entry is terminated; called with the entries locked.
  void check_completion(const std::vector<PeerConnector>& entries) const {
    if (std::ranges::all_of(entries, [](const PeerConnector& c) { return c.terminated; })) {
      // Both ends live as long as this state: the event cannot be closed.
      (void)notifier->notify();
    }
  }

  // Set once in the constructor.
  std::optional<sync::event::Notifier> notifier;
  std::optional<sync::event::Waiter> waiter;
  sync::Mutex<std::vector<PeerConnector>> connectors;
};

StartConditions::StartConditions() : state_(std::make_unique<State>()) {}
StartConditions::~StartConditions() = default;

std::size_t StartConditions::add_peer_connector() {
  auto entries = state_->connectors.lock();
  entries->push_back(PeerConnector{});
  return entries->size() - 1;
}

void StartConditions::add_peer_connector_qid(const ::qurel::protocol::QurelIdProto& qid) {
  auto entries = state_->connectors.lock();
  if (std::ranges::none_of(*entries, [&](const PeerConnector& c) { return c.qid == qid; })) {
    entries->push_back(PeerConnector{.qid = qid, .terminated = false});
  }
}

void StartConditions::set_peer_connector_qid(std::size_t index, const ::qurel::protocol::QurelIdProto& qid) {
  auto entries = state_->connectors.lock();
  if (index >= entries->size()) return;
  PeerConnector& named = (*entries)[index];
  named.qid = qid;
  // The peer's answer may have come before the connector learnt whom it reached: it then
  // terminated an entry of its own for that qid, and this one would wait forever.
  const auto answered = [&](const PeerConnector& c) { return c.qid == qid && c.terminated; };
  if (!named.terminated && std::ranges::any_of(*entries, answered)) {
    named.terminated = true;
    state_->check_completion(*entries);
  }
}

void StartConditions::terminate_peer_connector(std::size_t index) {
  auto entries = state_->connectors.lock();
  if (index < entries->size()) (*entries)[index].terminated = true;
  state_->check_completion(*entries);
}

void StartConditions::terminate_peer_connector_qid(const ::qurel::protocol::QurelIdProto& qid) {
  auto entries = state_->connectors.lock();
  auto it = std::ranges::find_if(*entries, [&](const PeerConnector& c) { return c.qid == qid; });
  if (it != entries->end()) {
    it->terminated = true;
  } else {
    entries->push_back(PeerConnector{.qid = qid, .terminated = true});
  }
  state_->check_completion(*entries);
}

asio::awaitable<void> StartConditions::notified() const {
  // The event stays open while this object lives, so the wait ends only with a permit.
  (void)co_await state_->waiter->wait_async();
}

bool StartConditions::try_take_notification() {
  return state_->waiter->wait_deadline(sync::event::Waiter::Clock::now()).has_value();
}

std::vector<PeerConnector> StartConditions::peer_connectors() const { return *state_->connectors.lock(); }

}  // namespace qurel::net_protocol
