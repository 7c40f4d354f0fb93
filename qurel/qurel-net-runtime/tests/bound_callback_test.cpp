// The runtime's bound callback over real handshakes on TCP loopback: two transport managers,
// each announcing where its configuration places the other.
#include <qurel/config/config.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/runtime/region.hpp>
#include <qurel/transport/transport_manager.hpp>
#include <qurel/transport_test/manager_pair.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace qurel::net::runtime {
namespace {

using transport_test::block_on_net;

class BoundCallback : public ::testing::Test {
 protected:
  ~BoundCallback() override {
    for (const transport_test::ManagerNode& n : nodes_) block_on_net(n.manager.close());
  }

  // A manager built from `json5` with the runtime's callback over the same configuration.
  transport_test::ManagerNode& node(std::string_view json5) {
    config::Config c = config::Config::from_json5(json5).value();
    c.transport.shared_memory.enabled = false;
    QResult<transport_test::ManagerNode> made =
        transport_test::make_manager_node(c, nullptr, bound_callback(c.expanded()));
    EXPECT_TRUE(made.has_value()) << made.error();
    nodes_.push_back(std::move(*made));
    return nodes_.back();
  }

  static protocol::EndPoint listen(const transport_test::ManagerNode& n) {
    return block_on_net(n.manager.add_listener(protocol::EndPoint::from_str("tcp/127.0.0.1:0").value()))
        .value()
        .to_endpoint();
  }

  std::deque<transport_test::ManagerNode> nodes_;
};

TEST_F(BoundCallback, EachSideRecordsWhatTheOtherAnnounced) {
  const struct {
    std::string name;
    std::string listener, opener;
    std::optional<protocol::Bound> opener_records, listener_records;
  } rows[] = {
      {"no south list announces nothing", "{mode: 'router'}", "{mode: 'client'}", std::nullopt, std::nullopt},
      {"an explicit list taking the peer announces South", "{mode: 'router', gateway: {south: [{}]}}",
       "{mode: 'client'}", protocol::Bound::South, std::nullopt},
      {"an explicit list not taking the peer announces North", "{mode: 'peer'}",
       "{mode: 'peer', gateway: {south: [{filters: []}]}}", std::nullopt, protocol::Bound::North},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const transport_test::ManagerNode& a = node(row.listener);
    const transport_test::ManagerNode& b = node(row.opener);
    const QResult<transport::TransportUnicast> opened = block_on_net(b.manager.open_transport_unicast(listen(a)));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const std::optional<transport::TransportUnicast> accepted = a.wait_transport(b.qid());
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(opened->get_bound().value(), row.opener_records);
    EXPECT_EQ(accepted->get_bound().value(), row.listener_records);
  }
}

TEST_F(BoundCallback, AClassificationErrorRefusesTheTransportOnTheOpeningSide) {
  // A peer whose explicit list takes every remote cannot place a router below itself.
  log::set_filter("debug");
  const log::CaptureSink log;
  const std::string refused = "Router regions cannot be subregions of non-router regions (unsupported)";
  const transport_test::ManagerNode& router = node("{mode: 'router'}");
  const transport_test::ManagerNode& peer = node("{mode: 'peer', gateway: {south: [{}]}}");
  const QResult<transport::TransportUnicast> opened =
      block_on_net(peer.manager.open_transport_unicast(listen(router)));
  log::reload_filter_from_env();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), refused);
  EXPECT_TRUE(log.contains(refused));
  // The router was told with Close GENERIC.
  EXPECT_TRUE(transport_test::eventually([&] { return log.contains("Received a close message (reason GENERIC)"); }));
  EXPECT_TRUE(peer.transports().empty());
  EXPECT_TRUE(router.transports().empty());
}

}  // namespace
}  // namespace qurel::net::runtime
