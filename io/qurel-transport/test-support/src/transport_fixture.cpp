#include <qurel/transport_test/transport_fixture.hpp>

#include <qurel/link_test/memory_link.hpp>
#include <qurel/links/new_link_channel.hpp>
#include <qurel/links/tcp/link_manager_unicast_tcp.hpp>
#include <qurel/result/assert.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/patch.hpp>
#include <qurel/transport_test/internal/transport_pair.hpp>

#include <algorithm>
#include <future>
#include <type_traits>

#include "manager.hpp"

namespace qurel::transport_test {

protocol::QurelIdProto id(std::string_view hex) { return protocol::QurelIdProto::from_str(hex).value(); }

links::LinkUnicast memory_link(bool streamed) {
  auto [a, b] = link_test::MemoryLink::pair({.streamed = streamed});
  (void)b;
  return links::LinkUnicast::single(a);
}

using namespace transport;

QResult<void> RecordingPeerHandler::handle_message(message::NetworkMessage msg) {
  std::lock_guard lock(mutex_);
  if (fail_) return std::unexpected(*fail_);
  messages_.push_back(std::move(msg));
  changed_.notify_all();
  return {};
}

void RecordingPeerHandler::new_link(const links::Link& link) {
  std::lock_guard lock(mutex_);
  new_links_.push_back(link);
}

void RecordingPeerHandler::del_link(const links::Link& link) {
  std::lock_guard lock(mutex_);
  del_links_.push_back(link);
  changed_.notify_all();
}

void RecordingPeerHandler::closed() {
  std::lock_guard lock(mutex_);
  ++closed_;
  changed_.notify_all();
}

bool RecordingPeerHandler::wait_messages(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
}

bool RecordingPeerHandler::wait_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ > 0; });
}

std::vector<message::NetworkMessage> RecordingPeerHandler::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}
std::vector<links::Link> RecordingPeerHandler::del_links() const {
  std::lock_guard lock(mutex_);
  return del_links_;
}
std::vector<links::Link> RecordingPeerHandler::new_links() const {
  std::lock_guard lock(mutex_);
  return new_links_;
}
int RecordingPeerHandler::closed_count() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
void RecordingPeerHandler::fail_with(std::optional<QError> error) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(error);
}

QResult<std::shared_ptr<TransportPeerEventHandler>> RecordingEventHandler::new_unicast(const TransportPeer& peer,
                                                                                       const TransportUnicast&) {
  std::lock_guard lock(mutex_);
  peers_.push_back(peer);
  if (fail_) return std::unexpected(*fail_);
  last_ = std::make_shared<RecordingPeerHandler>();
  return last_;
}

QResult<std::shared_ptr<TransportMulticastEventHandler>> RecordingEventHandler::new_multicast(
    const TransportMulticast&) {
  return std::unexpected(QError("no multicast in these tests"));
}

std::vector<TransportPeer> RecordingEventHandler::peers() const {
  std::lock_guard lock(mutex_);
  return peers_;
}
void RecordingEventHandler::fail_with(std::optional<QError> error) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(error);
}
std::shared_ptr<RecordingPeerHandler> RecordingEventHandler::last_handler() const {
  std::lock_guard lock(mutex_);
  return last_;
}

TransportManagerRef make_manager(TransportManagerConfig config) {
  return TransportManagerRef{std::make_shared<const TransportManagerConfig>(std::move(config)),
                             std::make_shared<TransportUnicastTable>(), std::make_shared<task::TaskController>()};
}

TransportConfigUnicast config_for(const protocol::QurelIdProto& peer, bool qos, std::uint32_t tx_initial_sn) {
  return TransportConfigUnicast{.qid = peer,
                                .whatami = protocol::WhatAmI::Peer,
                                .sn_resolution = protocol::Bits::U32,
                                .tx_initial_sn = tx_initial_sn,
                                .is_qos = qos,
                                .patch = establishment::ext::PatchFsm::kCurrent};
}

std::future<void> park_before_transport_insert(transport::TransportManagerInner& inner) {
  auto parked = std::make_shared<std::promise<void>>();
  std::future<void> held = parked->get_future();
  inner.before_transport_insert = [parked, stopping = inner.task_controller->get_cancellation_token()] {
    return [](std::shared_ptr<std::promise<void>> parked, task::CancellationToken stopping) -> asio::awaitable<void> {
      parked->set_value();
      co_await stopping.cancelled();
    }(parked, stopping);
  };
  return held;
}

namespace {

// Adds and starts the link; the receive start comes back when `start_rx` is off.
asio::awaitable<StartAction> add_and_start(std::shared_ptr<TransportUnicastInner> transport, TransportLinkUnicast link,
                                           std::uint32_t peer_sn, std::chrono::milliseconds lease, bool start_rx) {
  // Named first: g++ 12 destroys a braced temporary argument of a co_await twice.
  LinkUnicastWithOpenAck with_ack{link, std::nullopt, std::nullopt};
  auto added = co_await transport->add_link(std::move(with_ack), peer_sn, lease);
  QUREL_ASSERT(added.has_value(), "the fixture's link is accepted");
  added->start_tx();
  if (start_rx) {
    added->start_rx();
    co_return StartAction{};
  }
  co_return std::move(added->start_rx);
}

asio::awaitable<void> insert(TransportManagerRef manager, std::shared_ptr<TransportUnicastInner> transport) {
  auto table = co_await manager.table->lock();
  table->transports.insert_or_assign(transport->get_qid(), transport);
}

// Installs the option's handler, else a recording one (kept in `recording`).
void install_handler(TransportUnicastTrait& transport, const std::shared_ptr<TransportPeerEventHandler>& given,
                     std::shared_ptr<RecordingPeerHandler>& recording) {
  if (given) {
    transport.set_callback(given);
    return;
  }
  recording = std::make_shared<RecordingPeerHandler>();
  transport.set_callback(recording);
}

}  // namespace

template <class Transport>
std::unique_ptr<BasicTransportPair<Transport>> BasicTransportPair<Transport>::make(links::LinkUnicast a_link,
                                                                                   links::LinkUnicast b_link,
                                                                                   TransportPairOptions options) {
  constexpr bool kLowlatency = std::is_same_v<Transport, TransportUnicastLowlatency>;
  const auto make_side = [](TransportManagerRef manager, TransportConfigUnicast config) {
    config.is_lowlatency = kLowlatency;
    if constexpr (kLowlatency) {
      return TransportUnicastLowlatency::make(std::move(manager), std::move(config), std::nullopt);
    } else {
      return TransportUnicastUniversal::make(std::move(manager), std::move(config), std::nullopt).value();
    }
  };
  auto owned = std::make_unique<BasicTransportPair>();
  BasicTransportPair& pair = *owned;
  TransportManagerConfig a_config = options.config;
  TransportManagerConfig b_config = options.config;
  a_config.qid = protocol::QurelIdProto::rand();
  b_config.qid = protocol::QurelIdProto::rand();
  pair.a_manager = make_manager(a_config);
  pair.b_manager = make_manager(b_config);
  pair.a = make_side(pair.a_manager, config_for(b_config.qid, options.qos, options.a_initial_sn));
  pair.b = make_side(pair.b_manager, config_for(a_config.qid, options.qos, options.b_initial_sn));
  install_handler(*pair.a, options.a_callback, pair.a_handler);
  install_handler(*pair.b, options.b_callback, pair.b_handler);
  block_on_net(insert(pair.a_manager, pair.a));
  block_on_net(insert(pair.b_manager, pair.b));
  const auto lease = options.config.unicast.lease;
  // a's reader starts last, once b writes: its lease counts from a moment b's keep-alives
  // already go out, however long b's set-up takes on a loaded machine.
  StartAction a_start_rx = block_on_net(
      add_and_start(pair.a, TransportLinkUnicast::create(a_link, options.a_link), options.b_initial_sn, lease, false));
  pair.b_start_rx = block_on_net(add_and_start(pair.b, TransportLinkUnicast::create(b_link, options.b_link),
                                               options.a_initial_sn, lease, options.start_b_rx));
  a_start_rx();
  return owned;
}

template <class Transport>
std::unique_ptr<BasicTransportPair<Transport>> BasicTransportPair<Transport>::over_tcp(TransportPairOptions options) {
  auto [sender, receiver] = links::make_new_link_channel();
  auto tcp = std::make_shared<links::LinkManagerUnicastTcp>(std::move(sender));
  const auto listened = block_on_net(tcp->new_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value()));
  QUREL_ASSERT(listened.has_value(), "a TCP listener on loopback starts");
  std::unique_ptr<TcpRelay> relay;
  std::string address(listened->address());
  if (options.relay) {
    relay = TcpRelay::create(socket_addr_of(address), options.relay_options).value();
    address = links::to_string(relay->address());
  }
  std::string dial = fmt::format("tcp/{}", address);
  if (!options.dial_config.empty()) dial += "#" + options.dial_config;
  auto dialed = block_on_net(tcp->new_link(protocol::EndPoint::from_str(dial).value()));
  QUREL_ASSERT(dialed.has_value(), "a TCP link on loopback opens");
  auto accepted = block_on_net(receiver.recv());
  QUREL_ASSERT(accepted.has_value(), "the listener hands out the accepted link");
  const std::uint16_t mtu = std::min({std::uint16_t{65535}, (*dialed)->get_mtu(), (*accepted)->get_mtu()});
  for (auto* link : {&options.a_link, &options.b_link}) {
    link->batch.mtu = std::min(link->batch.mtu, mtu);
    link->batch.is_streamed = true;
  }
  links::LinkUnicast a_link = options.wrap_a_link ? options.wrap_a_link(*dialed) : *dialed;
  auto pair = make(std::move(a_link), *accepted, options);
  pair->tcp = std::move(tcp);
  pair->relay = std::move(relay);
  return pair;
}

template <class Transport>
BasicTransportPair<Transport>::~BasicTransportPair() {
  if (relay) relay->resume();
  if (a) (void)block_on_net(a->close(message::close_reason::kGeneric));
  if (b) (void)block_on_net(b->close(message::close_reason::kGeneric));
  if (a_manager.tasks) (void)a_manager.tasks->terminate_all(std::chrono::milliseconds(10'000));
  if (b_manager.tasks) (void)b_manager.tasks->terminate_all(std::chrono::milliseconds(10'000));
  if (tcp) {
    for (const auto& endpoint : block_on_net(tcp->get_listeners())) (void)block_on_net(tcp->del_listener(endpoint));
  }
}

template struct BasicTransportPair<TransportUnicastUniversal>;
template struct BasicTransportPair<TransportUnicastLowlatency>;

SurfacePair::SurfacePair(Options options) {
  TransportPairOptions pair;
  if (options.caller_writes) pair.config.caller_writes = *options.caller_writes;
  pair.a_callback = std::move(options.a_callback);
  pair.b_callback = std::move(options.b_callback);
  pair.wrap_a_link = std::move(options.wrap_a_link);
  pair_ = TransportPair::over_tcp(std::move(pair));
}

SurfacePair::~SurfacePair() = default;

TransportUnicast SurfacePair::a() const { return TransportUnicast(pair_->a); }
TransportUnicast SurfacePair::b() const { return TransportUnicast(pair_->b); }

}  // namespace qurel::transport_test
