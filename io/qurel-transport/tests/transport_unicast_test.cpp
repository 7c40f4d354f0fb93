// The vocabulary around unicast transports: handles, peers, auth ids, configurations, and the
// manager's table.
#include <qurel/transport_test/internal/transport_pair.hpp>
#include <qurel/transport_test/messages.hpp>
#include <qurel/transport_test/transport_fixture.hpp>

#include <qurel/link_test/memory_link.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/transport/transport_errors.hpp>
#include <qurel/transport/transport_unicast.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace qurel;
using namespace qurel::transport;
using transport_test::block_on_net;
using transport_test::id;
using transport_test::memory_link;
using transport_test::config_for;
using transport_test::make_manager;

std::shared_ptr<TransportUnicastUniversal> universal(const TransportManagerRef& manager, TransportConfigUnicast config) {
  return TransportUnicastUniversal::make(manager, std::move(config), std::nullopt).value();
}

asio::awaitable<void> add_outbound(std::shared_ptr<TransportUnicastUniversal> t, links::LinkUnicast link) {
  // Named first: g++ 12 destroys a braced temporary argument of a co_await twice.
  LinkUnicastWithOpenAck with_ack{TransportLinkUnicast::create(link, TransportLinkUnicastConfig{}), std::nullopt,
                                  std::nullopt};
  auto added = co_await t->add_link(std::move(with_ack), 0, std::chrono::seconds(10));
  EXPECT_TRUE(added.has_value());
}

TEST(TransportUnicastHandle, DeadHandleFailsEveryOperationQuietly) {
  auto manager = make_manager();
  auto transport = universal(manager, config_for(id("a1"), true, 0));
  TransportUnicast handle{std::static_pointer_cast<TransportUnicastTrait>(transport)};
  ASSERT_TRUE(handle.get_qid().has_value());
  transport.reset();

  log::CaptureSink sink;
  const std::string closed = "Transport unicast closed";
  message::NetworkMessage msg = transport_test::push(10);
  EXPECT_EQ(handle.get_inner().error().message(), closed);
  EXPECT_TRUE(handle.get_inner().error().is<TransportClosed>());
  EXPECT_EQ(handle.get_qid().error().message(), closed);
  EXPECT_EQ(handle.get_whatami().error().message(), closed);
  EXPECT_EQ(handle.get_links().error().message(), closed);
  EXPECT_EQ(handle.get_callback().error().message(), closed);
  EXPECT_EQ(handle.is_shm().error().message(), closed);
  EXPECT_EQ(handle.region_name().error().message(), closed);
  EXPECT_EQ(handle.get_bound().error().message(), closed);
  EXPECT_EQ(handle.schedule(msg).error().message(), closed);
  EXPECT_EQ(handle.get_peer().error().message(), closed);
  EXPECT_EQ(handle.get_auth_ids().error().message(), closed);
  EXPECT_EQ(block_on_net(handle.close(0)).error().message(), closed);
  EXPECT_EQ(handle.to_string(), closed);
  EXPECT_TRUE(sink.lines().empty());
}

TEST(TransportUnicastHandle, PeerListsLinksInOrderAndShmFollowsTheConfiguration) {
  auto manager = make_manager();
  auto config = config_for(id("b2"), true, 0);
  config.shm = TransportShmConfig({0});
  auto transport = universal(manager, config);
  std::vector<links::LinkUnicast> added{memory_link(), memory_link(), memory_link()};
  for (const auto& link : added) block_on_net(add_outbound(transport, link));

  TransportUnicast handle{std::static_pointer_cast<TransportUnicastTrait>(transport)};
  const TransportPeer peer = handle.get_peer().value();
  ASSERT_EQ(peer.links.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(peer.links[i].src, added[i]->get_src());
  EXPECT_TRUE(peer.is_shm);
  EXPECT_TRUE(peer.is_qos);
  EXPECT_FALSE(universal(manager, config_for(id("b3"), true, 0))->is_shm());
  EXPECT_TRUE(handle.to_string().starts_with("Transport Unicast { qid: b2,"));
  EXPECT_TRUE(handle.to_string().ends_with(", sn_resolution: U32 }"));
  block_on_net(transport->delete_transport());
}

TEST(TransportConfigUnicast, EqualityComparesEveryField) {
  const auto key = [](std::uint8_t n) {
    const std::vector<std::uint8_t> modulus{n, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<std::uint8_t> exponent{3};
    return crypto::QPublicKey::from_components(modulus, exponent).value();
  };
  struct Case {
    const char* name;
    std::function<void(TransportConfigUnicast&)> change;
    bool equal;
  };
  const std::vector<Case> cases{
      {"tx_initial_sn", [](auto& c) { c.tx_initial_sn = 8; }, false},
      {"shm protocol order", [](auto& c) { c.shm = TransportShmConfig({1, 0}); }, false},
      {"same multilink key", [&](auto& c) { c.multilink = key(0x0B); }, true},
      {"other multilink key", [&](auto& c) { c.multilink = key(0x0D); }, false},
      {"user name", [](auto& c) { c.auth_id.user = std::vector<std::uint8_t>{'x'}; }, false},
  };
  TransportConfigUnicast base = config_for(id("c3"), true, 7);
  base.shm = TransportShmConfig({0, 1});
  base.multilink = key(0x0B);
  for (const auto& c : cases) {
    TransportConfigUnicast other = base;
    c.change(other);
    EXPECT_EQ(other == base, c.equal) << c.name;
  }
  EXPECT_TRUE(to_string(base).starts_with("TransportConfigUnicast { qid: c3, whatami: peer, region_name: None"));
}

TEST(TransportAuthId, SetUsernameTakesOnlyUtf8) {
  log::CaptureSink sink;
  TransportAuthId ids(id("d4"));
  ids.set_username(std::vector<std::uint8_t>{'a', 'l', 'i', 'c', 'e'});
  EXPECT_EQ(ids.username(), "alice");
  ids.set_username(std::vector<std::uint8_t>{0xC3, 0x28});
  EXPECT_EQ(ids.username(), std::nullopt);
  EXPECT_TRUE(sink.contains("Error in extracting username"));
  ids.set_username(std::vector<std::uint8_t>{'b'});
  ids.set_username(std::nullopt);
  EXPECT_EQ(ids.username(), std::nullopt);
}

class TransportTableTest : public ::testing::Test {
 protected:
  asio::awaitable<void> insert(std::shared_ptr<TransportUnicastInner> t) {
    auto table = co_await table_->lock();
    table->transports.insert_or_assign(t->get_qid(), std::move(t));
  }
  TransportManagerRef manager_ = make_manager();
  std::shared_ptr<TransportUnicastTable> table_ = manager_.table;
};

TEST_F(TransportTableTest, LookupsOnAnEmptyTableAnswerNothing) {
  EXPECT_EQ(block_on_net(table_->get_transport_unicast(id("e5"))), std::nullopt);
  EXPECT_TRUE(block_on_net(table_->get_transports_unicast()).empty());
  std::vector<TransportUnicast> listed;
  std::thread plain([&] { listed = table_->get_transports_unicast_blocking(); });
  plain.join();
  EXPECT_TRUE(listed.empty());
}

TEST_F(TransportTableTest, DeletingRemovesOnlyTheClosingTransport) {
  std::shared_ptr<TransportUnicastInner> t = universal(manager_, config_for(id("f6"), true, 0));
  block_on_net(insert(t));
  std::vector<TransportUnicast> listed;
  std::thread plain([&] { listed = table_->get_transports_unicast_blocking(); });
  plain.join();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].get_qid().value(), id("f6"));

  // Another transport of the same peer closing must not evict the entry.
  auto stale = universal(manager_, config_for(id("f6"), true, 0));
  EXPECT_TRUE(block_on_net(table_->del_transport_unicast(id("f6"), stale.get())).has_value());
  EXPECT_NE(block_on_net(table_->get_transport_unicast(id("f6"))), std::nullopt);

  EXPECT_TRUE(block_on_net(table_->del_transport_unicast(id("f6"), t.get())).has_value());
  const auto second = block_on_net(table_->del_transport_unicast(id("f6"), t.get()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Can not delete the transport of peer: f6");
}

TEST_F(TransportTableTest, AnnouncementsReachTheHandlers) {
  auto t = universal(manager_, config_for(id("a7"), true, 0));
  const links::Link link = links::Link::new_unicast(memory_link(), std::nullopt, std::nullopt);
  // Without a callback the link goes unannounced.
  EXPECT_TRUE(block_on_net(TransportUnicastTable::notify_new_link_unicast(t, link)).has_value());

  transport_test::RecordingEventHandler events;
  events.fail_with(QError("refused"));
  EXPECT_EQ(TransportUnicastTable::notify_new_transport_unicast(events, t).error().message(), "refused");
  EXPECT_EQ(t->get_callback(), nullptr);
  events.fail_with(std::nullopt);
  ASSERT_TRUE(TransportUnicastTable::notify_new_transport_unicast(events, t).has_value());
  EXPECT_EQ(t->get_callback(), events.last_handler());
  EXPECT_EQ(events.peers().back().qid, id("a7"));

  EXPECT_TRUE(block_on_net(TransportUnicastTable::notify_new_link_unicast(t, link)).has_value());
  EXPECT_EQ(events.last_handler()->new_links(), std::vector<links::Link>{link});
}

}  // namespace
