// Multicast transports on real groups. Run only through run_in_netns.sh: every case checks
// that the process sits in a namespace whose only interface is the loopback one, and is
// skipped otherwise, so no datagram reaches the machine's real interfaces.
#include <qurel/config/config.hpp>
#include <qurel/links/net.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/transport/transport_event_handler.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport/transport_multicast_event_handler.hpp>
#include <qurel/transport_test/fake_group_link.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <variant>

#include "manager.hpp"
#include "multicast/transport.hpp"

// g++ 12 wrongly pairs Asio's aligned frame allocation with its sized delete in coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qurel::transport::multicast_netns_tests {

using namespace std::chrono_literals;
using transport_test::block_on_net;

bool only_loopback() {
  const auto interfaces = links::net::read_interfaces();
  return interfaces && interfaces->size() == 1 && interfaces->front().name == "lo";
}

protocol::EndPoint ep(std::string_view text) { return protocol::EndPoint::from_str(text).value(); }

class GroupHandler final : public TransportMulticastEventHandler {
 public:
  QResult<std::shared_ptr<TransportPeerEventHandler>> new_peer(const TransportPeer&) override {
    return std::make_shared<transport_test::RecordingPeerHandler>();
  }
  void closed() override { ++closed_count; }
  std::atomic<int> closed_count{0};
};

// Hands out a GroupHandler per group (or fails, when told to) and keeps the handles.
class GroupEventHandler final : public TransportEventHandler {
 public:
  QResult<std::shared_ptr<TransportPeerEventHandler>> new_unicast(const TransportPeer&,
                                                                  const TransportUnicast&) override {
    return std::unexpected(QError("no unicast in these tests"));
  }
  QResult<std::shared_ptr<TransportMulticastEventHandler>> new_multicast(const TransportMulticast& transport) override {
    std::lock_guard lock(mutex_);
    announced_.push_back(transport);
    if (refuse_) return std::unexpected(QError("group refused"));
    groups_.push_back(std::make_shared<GroupHandler>());
    return groups_.back();
  }
  void refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
  }
  std::vector<TransportMulticast> announced() const {
    std::lock_guard lock(mutex_);
    return announced_;
  }

 private:
  mutable std::mutex mutex_;
  bool refuse_ = false;
  std::vector<TransportMulticast> announced_;
  std::vector<std::shared_ptr<GroupHandler>> groups_;
};

// A plain socket in the group, as another host would have.
class GroupReader {
 public:
  GroupReader(asio::io_context& io, std::uint16_t port) : socket_(io) {
    socket_.open(asio::ip::udp::v4());
    socket_.set_option(asio::ip::udp::socket::reuse_address(true));
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port));
    socket_.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.224")));
  }
  // The next datagram, or nothing within `limit`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = 5s) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> data(65536);
    asio::ip::udp::endpoint from;
    data.resize(socket_.receive_from(asio::buffer(data), from));
    return data;
  }

 private:
  asio::ip::udp::socket socket_;
};

class MulticastGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!only_loopback()) {
      GTEST_SKIP() << "needs a network namespace with only the loopback interface (run_in_netns.sh)";
    }
    asio::ip::udp::socket probe(io_, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    port_ = probe.local_endpoint().port();
    group_ = fmt::format("udp/224.0.0.224:{}", port_);
  }
  void TearDown() override {
    for (const TransportManager& manager : managers_) block_on_net(manager.close());
  }

  TransportManager manager(std::shared_ptr<GroupEventHandler> handler, std::chrono::milliseconds join_interval = 2500ms) {
    config::Config c;
    c.transport.shared_memory.enabled = false;
    c.transport.multicast.join_interval = static_cast<std::uint64_t>(join_interval.count());
    const config::ExpandedConfig expanded = std::move(c).expanded();
    auto builder = block_on_net(TransportManagerBuilder::from_config(expanded)).value();
    builder.values().accept_links = false;
    managers_.push_back(std::move(builder).build(std::move(handler)).value());
    return managers_.back();
  }

  asio::io_context io_;
  std::uint16_t port_ = 0;
  std::string group_;
  std::vector<TransportManager> managers_;
};

TEST_F(MulticastGroup, ListeningOpensOneTransportPerGroup) {
  auto handler = std::make_shared<GroupEventHandler>();
  const TransportManager m = manager(handler);
  const protocol::Locator listened = block_on_net(m.add_listener(ep(group_))).value();
  EXPECT_EQ(listened.as_str(), group_);
  EXPECT_EQ(m.get_locators(), std::vector<protocol::Locator>{listened});
  const std::vector<TransportMulticast> transports = m.get_transports_multicast_blocking();
  ASSERT_EQ(transports.size(), 1u);
  EXPECT_EQ(transports[0].get_link().value().group, listened);
  ASSERT_EQ(handler->announced().size(), 1u);
  EXPECT_EQ(handler->announced()[0], transports[0]);

  const QResult<protocol::Locator> again = block_on_net(m.add_listener(ep(group_)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), fmt::format("A Multicast transport on {} already exist!", group_));
  EXPECT_EQ(block_on_net(m.get_locators_multicast()).size(), 1u);
  EXPECT_EQ(handler->announced().size(), 1u);

  // The manager's close ends every group transport.
  block_on_net(m.close());
  EXPECT_TRUE(m.get_transports_multicast_blocking().empty());
  EXPECT_EQ(transports[0].to_string(), "Transport multicast closed");
}

TEST_F(MulticastGroup, AGroupTheRuntimeRefusesIsNotKept) {
  auto handler = std::make_shared<GroupEventHandler>();
  const TransportManager m = manager(handler);
  handler->refuse(true);
  const QResult<TransportMulticast> refused = block_on_net(m.open_transport_multicast(ep(group_)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "group refused");
  EXPECT_TRUE(m.get_transports_multicast_blocking().empty());
  ASSERT_EQ(handler->announced().size(), 1u);
  EXPECT_EQ(handler->announced()[0].to_string(), "Transport multicast closed");
  // The group can be opened again.
  handler->refuse(false);
  EXPECT_TRUE(block_on_net(m.open_transport_multicast(ep(group_))).has_value());
  EXPECT_EQ(m.get_transports_multicast_blocking().size(), 1u);
}

// Both nodes of one group announce themselves at once, and a node's first frame carries the
// number its Join announced.
TEST_F(MulticastGroup, TwoNodesAnnounceThemselvesAndTheirFirstNumbers) {
  GroupReader reader(io_, port_);
  const TransportManager a = manager(std::make_shared<GroupEventHandler>(), 60s);
  const TransportManager b = manager(std::make_shared<GroupEventHandler>(), 60s);
  ASSERT_NE(a.config().qid, b.config().qid);
  const TransportMulticast a_group = block_on_net(a.open_transport_multicast(ep(group_))).value();
  ASSERT_TRUE(block_on_net(b.open_transport_multicast(ep(group_))).has_value());

  std::vector<message::Join> joins;
  while (joins.size() < 2) {
    std::optional<std::vector<std::uint8_t>> datagram = reader.receive();
    ASSERT_TRUE(datagram.has_value()) << "Joins received: " << joins.size();
    std::vector<message::Join> got = transport_test::joins_in({*datagram});
    joins.insert(joins.end(), got.begin(), got.end());
  }
  std::vector<protocol::QurelIdProto> qids{joins[0].qid, joins[1].qid};
  EXPECT_TRUE(std::find(qids.begin(), qids.end(), a.config().qid) != qids.end());
  EXPECT_TRUE(std::find(qids.begin(), qids.end(), b.config().qid) != qids.end());
  const message::Join& a_join = joins[0].qid == a.config().qid ? joins[0] : joins[1];
  // The UDP link's MTU is above the group limit.
  EXPECT_EQ(a_join.batch_size, kMulticastMaxBatchSize);
  EXPECT_FALSE(a_join.ext_qos.has_value());

  message::NetworkMessage msg = transport_test::push(32);
  const QResult<bool> scheduled = a_group.schedule(msg);
  ASSERT_TRUE(scheduled.has_value() && *scheduled);
  std::optional<message::Frame> frame;
  while (!frame) {
    std::optional<std::vector<std::uint8_t>> datagram = reader.receive();
    ASSERT_TRUE(datagram.has_value());
    auto messages = transport_test::decode_datagram(*datagram);
    ASSERT_TRUE(messages.has_value());
    for (auto& m : *messages) {
      if (auto* f = std::get_if<message::Frame>(&m.body)) frame = std::move(*f);
    }
  }
  EXPECT_EQ(frame->reliability, protocol::Reliability::Reliable);
  EXPECT_EQ(frame->sn, a_join.next_sn.reliable);
}

}  // namespace qurel::transport::multicast_netns_tests
