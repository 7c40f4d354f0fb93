#include <qurel/transport_test/group_transports.hpp>

#include <qurel/links/link_multicast.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <algorithm>
#include <chrono>

#include "manager_config.hpp"
#include "multicast/link.hpp"
#include "multicast/manager.hpp"
#include "multicast/transport.hpp"

namespace qurel::transport_test {

QResult<std::shared_ptr<transport::TransportPeerEventHandler>> RecordingGroupHandler::new_peer(
    const transport::TransportPeer&) {
  return std::make_shared<RecordingPeerHandler>();
}

struct GroupTransports::Parts {
  transport::TransportManagerConfig config{.wait_before_drop = {std::chrono::seconds(5), std::chrono::seconds(5)}};
  transport::TransportManagerStateMulticast state{};
  std::shared_ptr<task::TaskController> tasks = std::make_shared<task::TaskController>();
  std::vector<std::shared_ptr<transport::TransportMulticastInner>> made;
};

GroupTransports::GroupTransports() : parts_(std::make_unique<Parts>()) {}

GroupTransports::~GroupTransports() { delete_all(); }

transport::TransportManagerConfig& GroupTransports::config() { return parts_->config; }

transport::TransportManagerStateMulticast& GroupTransports::state() { return parts_->state; }

transport::TransportManagerMulticastRef GroupTransports::manager_ref() const {
  return transport::TransportManagerMulticastRef{std::make_shared<const transport::TransportManagerConfig>(parts_->config),
                                                 parts_->state, parts_->tasks};
}

QResult<std::shared_ptr<transport::TransportMulticastInner>> GroupTransports::make(
    std::vector<message::PrioritySn> sns, std::shared_ptr<FakeGroupLink> link) {
  if (!link) link = std::make_shared<FakeGroupLink>(kSrc, kGroup);
  transport::BatchConfig batch;
  batch.mtu = std::min(parts_->config.batch_size, transport::kMulticastMaxBatchSize);
  transport::TransportConfigMulticast config{
      parts_->config.frame_resolution(), std::move(sns),
      transport::TransportLinkMulticast::create(links::LinkMulticast(link), batch), std::nullopt};
  auto made = transport::TransportMulticastInner::make(manager_ref(), std::move(config));
  if (made) parts_->made.push_back(*made);
  return made;
}

QResult<std::shared_ptr<transport::TransportMulticastInner>> GroupTransports::running(
    std::shared_ptr<FakeGroupLink> link, std::vector<message::PrioritySn> sns,
    std::shared_ptr<transport::TransportMulticastEventHandler> handler) {
  auto transport = QTRY(make(std::move(sns), std::move(link)));
  block_on_net([](transport::TransportManagerStateMulticast state,
                  std::shared_ptr<transport::TransportMulticastInner> t) -> asio::awaitable<void> {
    auto table = co_await state.transports->lock();
    table->transports.emplace(t->locator(), t);
  }(parts_->state, transport));
  transport->set_callback(handler ? std::move(handler) : std::make_shared<RecordingGroupHandler>());
  QTRY(transport->start_tx());
  return transport;
}

void GroupTransports::adopt(std::shared_ptr<transport::TransportMulticastInner> transport) {
  parts_->made.push_back(std::move(transport));
}

void GroupTransports::delete_all() {
  for (auto& transport : parts_->made) block_on_net(transport->delete_transport());
  parts_->made.clear();
}

}  // namespace qurel::transport_test
