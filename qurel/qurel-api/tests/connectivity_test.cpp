// Transport and link events: the handlers driven directly over a fake runtime (unicast and
// multicast peers, filters, history, a closed session), then two nodes over TCP loopback.
#include <qurel/api/info.hpp>
#include <qurel/api/session.hpp>
#include <qurel/api/testing/fake_runtime.hpp>
#include <qurel/asio/asio.hpp>
#include <qurel/config/config.hpp>
#include <qurel/net/runtime/internal/runtime_view.hpp>
#include <qurel/net/runtime/runtime.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/runtime/runtime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connectivity.hpp"
#include "peer_support.hpp"
#include "session_inner.hpp"

namespace qurel {
namespace {

using api::testing::FakeRuntime;
using namespace std::chrono_literals;

// Collects the items a callback receives; waits for a count of them.
template <class T>
class Recorder {
 public:
  Callback<T> callback() {
    return Callback<T>::from([this](T item) {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      changed_.notify_all();
    });
  }
  // The items once there are at least `n` (or what there is after 20 s).
  std::vector<T> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return items_.size() >= n; });
    return items_;
  }
  std::vector<T> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

using test::qid_of;
using test::tcp_link;

struct FakeNode {
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  Session session = Session::init(runtime);
  transport::TransportEventHandler& handler() { return *runtime->handlers().at(0); }
  SessionInner& inner() { return *SessionAccess::inner(session); }
};

TEST(ConnectivityHandlers, UnicastAndMulticastPeersGiveTheirEventsThroughTheFilters) {
  FakeNode node;
  ASSERT_EQ(node.runtime->handlers().size(), 1u);
  const transport::TransportPeer p{.qid = qid_of(7), .whatami = protocol::WhatAmI::Router, .is_qos = true};
  Recorder<TransportEvent> transports;
  Recorder<LinkEvent> all, unicast_p, multicast_p;
  ASSERT_TRUE(node.inner().declare_transport_events_listener_inner(transports.callback(), false, std::nullopt));
  ASSERT_TRUE(node.inner().declare_transport_links_listener_inner(all.callback(), false, std::nullopt, std::nullopt));
  // The filters' other fields take no part.
  info::Transport unicast_filter{.qid = p.qid, .whatami = protocol::WhatAmI::Client, .is_multicast = false};
  info::Transport multicast_filter{.qid = p.qid, .is_qos = true, .is_multicast = true, .is_shm = true};
  ASSERT_TRUE(node.inner().declare_transport_links_listener_inner(unicast_p.callback(), false, unicast_filter,
                                                                  std::nullopt));
  ASSERT_TRUE(node.inner().declare_transport_links_listener_inner(multicast_p.callback(), false, multicast_filter,
                                                                  std::nullopt));

  auto on_unicast = node.handler().new_unicast(p, transport::TransportUnicast{});
  ASSERT_TRUE(on_unicast.has_value());
  const links::Link ul = tcp_link("tcp/127.0.0.1:1000", "tcp/127.0.0.1:2000");
  (*on_unicast)->new_link(ul);
  EXPECT_TRUE((*on_unicast)->handle_message(message::NetworkMessage{}).has_value());

  auto group = node.handler().new_multicast(transport::TransportMulticast{});
  ASSERT_TRUE(group.has_value());
  auto on_peer = (*group)->new_peer(p);
  ASSERT_TRUE(on_peer.has_value());
  links::Link ml = tcp_link("udp/127.0.0.1:3000", "udp/224.0.0.224:7446");
  ml.is_streamed = false;
  (*on_peer)->new_link(ml);
  (*on_peer)->del_link(ml);
  (*on_peer)->closed();
  (*group)->closed();  // the group's own end: no event
  (*on_unicast)->closed();

  const info::Transport as_unicast = info::Transport::from_peer(p, false);
  const info::Transport as_multicast = info::Transport::from_peer(p, true);
  EXPECT_EQ(transports.items(), (std::vector<TransportEvent>{{SampleKind::Put, as_unicast},
                                                              {SampleKind::Put, as_multicast},
                                                              {SampleKind::Delete, as_multicast},
                                                              {SampleKind::Delete, as_unicast}}));
  const info::Link ul_record = info::Link::new_(p.qid, ul, true);
  const info::Link ml_record = info::Link::new_(p.qid, ml, true);
  EXPECT_EQ(all.items(), (std::vector<LinkEvent>{{ul_record, SampleKind::Put},
                                                 {ml_record, SampleKind::Put},
                                                 {ml_record, SampleKind::Delete}}));
  EXPECT_EQ(unicast_p.items(), (std::vector<LinkEvent>{{ul_record, SampleKind::Put}}));
  EXPECT_EQ(multicast_p.items(),
            (std::vector<LinkEvent>{{ml_record, SampleKind::Put}, {ml_record, SampleKind::Delete}}));
}

TEST(ConnectivityHandlers, TheDeleteDescribesThePeerAsCapturedAtOpen) {
  FakeNode node;
  Recorder<TransportEvent> transports;
  ASSERT_TRUE(node.inner().declare_transport_events_listener_inner(transports.callback(), false, std::nullopt));
  transport::TransportPeer p{.qid = qid_of(9), .whatami = protocol::WhatAmI::Peer, .is_qos = false};
  auto handler = node.handler().new_unicast(p, transport::TransportUnicast{});
  p.whatami = protocol::WhatAmI::Router;  // what the caller's copy says later plays no part
  p.is_shm = true;
  (*handler)->closed();
  const auto items = transports.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].kind, SampleKind::Delete);
  EXPECT_EQ(items[1].transport.whatami, protocol::WhatAmI::Peer);
  EXPECT_FALSE(items[1].transport.is_shm);
}

TEST(ConnectivityListeners, HistoryOnANodeWithoutTransportsGivesNothingThenLiveEvents) {
  FakeNode node;
  Recorder<TransportEvent> transports;
  Recorder<LinkEvent> links;
  ASSERT_TRUE(node.inner().declare_transport_events_listener_inner(transports.callback(), true, std::nullopt));
  ASSERT_TRUE(node.inner().declare_transport_links_listener_inner(links.callback(), true, std::nullopt, std::nullopt));
  EXPECT_TRUE(transports.items().empty());
  EXPECT_TRUE(links.items().empty());
  const transport::TransportPeer p{.qid = qid_of(3)};
  auto handler = node.handler().new_unicast(p, transport::TransportUnicast{});
  (*handler)->new_link(tcp_link("tcp/127.0.0.1:1", "tcp/127.0.0.1:2"));
  EXPECT_EQ(transports.items().size(), 1u);
  EXPECT_EQ(links.items().size(), 1u);
}

TEST(ConnectivityListeners, AClosedSessionRefusesAndReleasesTheCallbackAtOnce) {
  FakeNode node;
  ASSERT_TRUE(node.session.close().wait().has_value());
  bool dropped = false;
  auto callback = Callback<TransportEvent>::from([](TransportEvent) {});
  callback.set_drop_notifier(std::make_shared<Dropper>([&] { dropped = true; }));
  SyncGroup group;
  auto refused = node.inner().declare_transport_events_listener_inner(std::move(callback), false, group.notifier());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<SessionClosedError>());
  EXPECT_TRUE(dropped);
  group.wait();  // the notifier was given back
  EXPECT_FALSE(
      node.inner().declare_transport_links_listener_inner(Callback<LinkEvent>::from([](LinkEvent) {}), false,
                                                          std::nullopt, std::nullopt));
}

TEST(ConnectivityListeners, CloseReleasesTheListenersAndTheirNotifiers) {
  FakeNode node;
  SyncGroup group;
  ASSERT_TRUE(node.inner().declare_transport_events_listener_inner(Callback<TransportEvent>::from([](TransportEvent) {}),
                                                                   false, group.notifier()));
  ASSERT_TRUE(node.session.close().wait().has_value());
  group.wait();
  EXPECT_TRUE(node.inner().read()->transport_events_listeners.empty());
}

// ---- Two nodes over TCP loopback.

config::Config node_config(std::string_view mode, std::string_view extra = "") {
  return config::Config::from_json5(fmt::format("{{mode: '{}', scouting: {{multicast: {{enabled: false}}}}, "
                                                "transport: {{shared_memory: {{enabled: false}}{}}}}}",
                                                mode, extra))
      .value();
}

// Starts a node by listening on loopback; the locator is written to `where`.
RuntimeStarter listen_on_loopback(std::shared_ptr<std::optional<protocol::EndPoint>> where) {
  return [where](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
    auto locator =
        co_await net::runtime::manager(rt).add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value());
    if (!locator) co_return std::unexpected(std::move(locator.error()));
    *where = locator->to_endpoint();
    co_return QResult<void>{};
  };
}

// Starts a node by opening a transport to `to`.
RuntimeStarter connect_to(protocol::EndPoint to) {
  return [to](const net::runtime::Runtime& rt) -> asio::awaitable<QResult<void>> {
    auto opened = co_await net::runtime::manager(rt).open_transport_unicast(to);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return QResult<void>{};
  };
}

struct Row {
  const char* name;
  const char* qos;  // the connecting node's transport settings
  bool is_qos;
};

TEST(ConnectivityOverTcp, ATransportAndItsLinkOpenAndCloseInOrder) {
  const Row rows[] = {{"with QoS", "", true}, {"without QoS", ", unicast: {qos: {enabled: false}}", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared first, so that they outlive the sessions: the transports' ends reach them while
    // the sessions close.
    Recorder<TransportEvent> transports;
    Recorder<LinkEvent> links;
    auto endpoint = std::make_shared<std::optional<protocol::EndPoint>>();
    QResult<Session> a = open(node_config("peer"), listen_on_loopback(endpoint));
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(
        SessionAccess::inner(*a)->declare_transport_events_listener_inner(transports.callback(), true, std::nullopt));
    ASSERT_TRUE(SessionAccess::inner(*a)->declare_transport_links_listener_inner(links.callback(), true, std::nullopt,
                                                                                 std::nullopt));

    std::optional<QResult<Session>> b = open(node_config("peer", row.qos), connect_to(endpoint->value()));
    ASSERT_TRUE(b->has_value()) << b->error();
    const protocol::QurelIdProto b_qid = (*b)->qid();
    auto opened = transports.wait_for(1);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].kind, SampleKind::Put);
    EXPECT_EQ(opened[0].transport.qid, b_qid);
    EXPECT_EQ(opened[0].transport.whatami, protocol::WhatAmI::Peer);
    EXPECT_EQ(opened[0].transport.is_qos, row.is_qos);
    EXPECT_FALSE(opened[0].transport.is_multicast);
    EXPECT_FALSE(opened[0].transport.is_shm);
    auto added = links.wait_for(1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].kind, SampleKind::Put);
    EXPECT_EQ(added[0].link.qid, b_qid);
    if (row.is_qos) {
      EXPECT_EQ(added[0].link.priorities, (std::pair<std::uint8_t, std::uint8_t>{0, 7}));
      EXPECT_TRUE(added[0].link.reliability.has_value());
    } else {
      EXPECT_FALSE(added[0].link.priorities.has_value());
      EXPECT_FALSE(added[0].link.reliability.has_value());
    }
    // The runtime's own list agrees with the event.
    EXPECT_EQ(SessionAccess::inner(*a)->runtime->get_links(std::nullopt), std::vector<info::Link>{added[0].link});

    b.reset();  // the remote side closes
    auto all_links = links.wait_for(2);
    auto all_transports = transports.wait_for(2);
    ASSERT_EQ(all_links.size(), 2u);
    EXPECT_EQ(all_links[1], (LinkEvent{added[0].link, SampleKind::Delete}));
    ASSERT_EQ(all_transports.size(), 2u);
    EXPECT_EQ(all_transports[1], (TransportEvent{SampleKind::Delete, opened[0].transport}));
  }
}

TEST(ConnectivityOverTcp, TheRoutersListHoldsOnlyRouters) {
  Recorder<TransportEvent> transports;  // outlives the sessions (see above)
  auto endpoint = std::make_shared<std::optional<protocol::EndPoint>>();
  QResult<Session> a = open(node_config("peer"), listen_on_loopback(endpoint));
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(
      SessionAccess::inner(*a)->declare_transport_events_listener_inner(transports.callback(), false, std::nullopt));
  QResult<Session> router = open(node_config("router"), connect_to(endpoint->value()));
  ASSERT_TRUE(router.has_value()) << router.error();
  QResult<Session> peer = open(node_config("peer"), connect_to(endpoint->value()));
  ASSERT_TRUE(peer.has_value()) << peer.error();
  ASSERT_EQ(transports.wait_for(2).size(), 2u);
  EXPECT_EQ(a->routers_qid().wait(), std::vector<protocol::QurelIdProto>{router->qid()});
  auto awaited = runtime::block_in_place(runtime::QRuntime::App, [](Session s) -> asio::awaitable<std::vector<protocol::QurelIdProto>> {
    co_return co_await s.routers_qid();
  }(*a));
  EXPECT_EQ(awaited, std::vector<protocol::QurelIdProto>{router->qid()});
}

}  // namespace
}  // namespace qurel
